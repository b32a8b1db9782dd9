// Resource walkers over a PE image's stream: TPEResources finds and walks the
// resource directory; TResourceVersionInfo reads the version block;
// TResourceIcons extracts the first icon group's images.
//
// They never raise: every failure ends as ResourceExists() or NoErrors() false.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TStream;

class TPEResources {
 public:
  // Finds the resource section from the image's own headers.
  explicit TPEResources(TStream& stream);
  // Uses the given file offset and RVA of the resource section (-1: unknown).
  TPEResources(TStream& stream, int64_t pointer_to_raw_data, int64_t virt_res_offset);
  virtual ~TPEResources() = default;

  bool ResourceExists() const { return fResourceExists; }
  bool NoErrors() const { return fNoErrors; }
  uint16_t Size() const { return fSize; }
  // The extracted resource bytes.
  const std::vector<uint8_t>& ResourceBytes() const { return fStream; }

  // File offset and RVA of the resource section as found by the image's own
  // headers; false when the image has none.
  static bool LocateResourceSection(TStream& stream, int64_t& raw, int64_t& rva);

 protected:
  struct Entry {
    uint32_t NameOrID;
    uint32_t OffsetToData;
  };
  // Walk steps; each raises EReadError on a failure.
  void ReadDirectory(int64_t position);
  bool EnterById(uint32_t id);
  bool EnterFirst();
  bool FirstDataEntry();
  // Type T: by ID, its first name, its first language. False when absent.
  bool FindResource(uint32_t type);
  // Type T, name ID, first language.
  bool FindResourceById(uint32_t type, uint32_t id);
  int64_t DataFileOffset() const { return fPointerToRawData + fCurrentEntry.OffsetToData - fVirtResOffset; }
  void ReadExact(int64_t position, void* buffer, size_t count);

  TStream& fPeStream;
  int64_t fPointerToRawData = -1;
  int64_t fVirtResOffset = -1;
  std::vector<Entry> fCurrentEntries;
  struct {
    uint32_t OffsetToData = 0;
    uint32_t Size = 0;
  } fCurrentEntry;
  std::vector<uint8_t> fStream;
  uint16_t fSize = 0;
  bool fResourceExists = false;
  bool fNoErrors = true;

 private:
  void Open(int64_t raw, int64_t rva);
};

class TResourceVersionInfo final : public TPEResources {
 public:
  explicit TResourceVersionInfo(TStream& stream);
  TResourceVersionInfo(TStream& stream, int64_t raw, int64_t rva);

  // The 52-byte fixed file information (zero when absent).
  const std::array<uint8_t, 52>& FixedInfo() const { return fFixedInfo; }
  uint16_t LangID() const { return fLangID; }
  uint16_t CharsetID() const { return fCharsetID; }
  // String values by index: 1 Comments, 2 CompanyName, 3 FileDescription,
  // 4 FileVersion, 5 InternalName, 6 LegalCopyright, 7 LegalTradeMarks,
  // 8 OriginalFilename, 9 ProductName, 10 ProductVersion, 11 SpecialBuild,
  // 12 PrivateBuild. UTF-8; empty when absent.
  std::string StringValue(int index) const;
  std::u16string StringValueW(int index) const;

  std::string CompanyName() const { return StringValue(2); }
  std::string FileVersion() const { return StringValue(4); }
  std::string ProductName() const { return StringValue(9); }
  std::string ProductVersion() const { return StringValue(10); }

 private:
  void ReadVersion();
  // A query of the version block ("\", "\VarFileInfo\Translation",
  // "\StringFileInfo\<id>\<key>"); false when the path does not exist.
  bool Query(const std::u16string& path, size_t& value_at, size_t& value_len, bool& text) const;

  std::array<uint8_t, 52> fFixedInfo{};
  uint16_t fLangID = 0, fCharsetID = 0;
  std::string fLangCharsetID;
};

class TResourceIcons final : public TPEResources {
 public:
  explicit TResourceIcons(TStream& stream);
  TResourceIcons(TStream& stream, int64_t raw, int64_t rva);

  uint32_t Count() const { return fCount; }
  uint32_t TotalSize() const { return fTotalSize; }
  // Writes an .ico file (header, directory, images) to `out` when given.
  bool WriteIconsToStream(std::vector<uint8_t>* out);

 private:
  void ReadGroup();

  struct Icon {
    uint16_t id;
    uint32_t Size;
  };
  std::vector<Icon> fIcons;
  uint32_t fCount = 0;
  uint32_t fTotalSize = 0;
  int64_t group_offset_ = 0;
};

}  // namespace kv
