// TPDFChecker: finds script fragments in a PDF (script tags and the values of
// the JavaScript, JS, AA and OpenAction keys) and calls the file an exploit
// when a fragment's characters are dominated by digits or by punctuation,
// the look of obfuscated script. TStatisticChars counts those characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace kv {

class TStream;

class TStatisticChars {
 public:
  TStatisticChars() = default;
  // A copy of another counter's values.
  explicit TStatisticChars(const TStatisticChars& aStatisticChars) = default;
  TStatisticChars& operator=(const TStatisticChars&) = default;

  void Reset() { fAllChar = fNumbers = fSpecial = 0; }
  // Counts one byte by its class: 0x00-0x20 ignored; digits; punctuation
  // (0x21-0x2F, 0x3A-0x40, 0x5B-0x5E, 0x60, 0x7B-0x7E, 0xB9); anything else.
  void Add(uint8_t c);
  void AddSpecChar() {
    ++fAllChar;
    ++fSpecial;
  }

  uint32_t AllChars() const { return fAllChar; }
  uint32_t Numbers() const { return fNumbers; }
  uint32_t SpecialChars() const { return fSpecial; }
  // Removes counted characters (a keyword that turned out not to be content);
  // wraps like the counter it is.
  void SubtractAll(uint32_t n) { fAllChar -= n; }

 private:
  uint32_t fAllChar = 0, fNumbers = 0, fSpecial = 0;
};

class TPDFChecker {
 public:
  // Opens the file; one that cannot be opened reads as empty.
  explicit TPDFChecker(const std::filesystem::path& AFileName);
  // Reads the given stream from its start (it must outlive the checker).
  explicit TPDFChecker(TStream& stream);
  ~TPDFChecker();

  // Scans the whole file; Infected() then holds the verdict.
  void Run();
  bool Infected() const { return FInfected; }

 private:
  class Reader;
  std::unique_ptr<TStream> owned_;
  TStream* FFileStream = nullptr;
  bool FInfected = false;
};

}  // namespace kv
