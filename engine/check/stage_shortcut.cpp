// Shell links (option 0x40): the verdict is the target's, checked by path.
// The stage decides even without a target.
#include <filesystem>

#include "engine/check/check_job.h"
#include "lib/shell_link.h"

namespace kv {
namespace {

constexpr uint32_t kShellLinkSignature = 0x0000004C;

}  // namespace

bool TChecker::ShortcutStage(CheckJob& job) {
  if (!(job.options & kOptShortcut) || job.file_name.empty() || job.signature != kShellLinkSignature) return false;
  // Links to links are followed to a small depth only, so that a link to
  // itself cannot recurse forever.
  thread_local int depth = 0;
  if (depth >= kMaxShortcutDepth) return true;
  const std::string target = GetLinkPath(job.file_name);
  std::error_code ec;
  if (target.empty() || !std::filesystem::is_regular_file(target, ec)) return true;
  ++depth;
  TDetect nested;
  try {
    Check(std::filesystem::path(target), nested, job.options & ~kOptArchives, nullptr, nullptr, job.cancel);
  } catch (...) {
    --depth;
    throw;
  }
  --depth;
  job.item.ThreatName = nested.Item0().ThreatName;
  job.item.IndexMask = nested.Item0().IndexMask;
  job.item.Kind = nested.Item0().Kind;
  return true;
}

}  // namespace kv
