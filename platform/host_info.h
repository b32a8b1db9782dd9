// Facts about the machine this program runs on, for logs, reports and
// statistics: its operating system, the account, the computer's name, the
// processor and memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

struct HostSystem {
  std::string name;     // "Linux", "Windows"
  std::string product;  // "Debian GNU/Linux 12 (bookworm)", "Windows 10.0"
  std::string release;  // "6.1.0-18-amd64", "10.0.19045"
  int major = 0, minor = 0, build = 0;
};
HostSystem HostSystemFacts();

// "PRODUCT (Version MAJOR.MINOR, Build BUILD, 64-bit Edition)".
std::string HostSystemDescription();
// The account's name ("Unknown" when it cannot be learnt).
std::string HostUserName();
// The account's number (Linux) or security identifier (Windows).
std::string HostUserId();
std::string HostComputerName();
std::string HostProcessorName();
uint64_t HostMemoryBytes();
// The running program's own file.
std::filesystem::path HostProgramFile();

// A product the system's Security Center knows.
struct SecurityProduct {
  std::string name;
  bool active = false;
};
// The Security Center's products of one kind ("AntiVirusProduct",
// "AntiSpywareProduct", "FirewallProduct"), asked through WMI; nullopt when
// the query fails or the system keeps no Security Center (Linux).
std::optional<std::vector<SecurityProduct>> HostSecurityProducts(const std::string& kind);

}  // namespace kv::platform
