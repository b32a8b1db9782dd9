// Exception classes shared by the engine and the programs.
//
// Every failure that the system names travels as an exception derived from
// EKvError. ClassName() is the name an error report carries in its "class"
// member, so it stays stable across compilers (unlike typeid names).
#pragma once

#include <stdexcept>
#include <string>

namespace kv {

class EKvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* ClassName() const noexcept { return "EKvError"; }
};

// A plain message reported through the error reporter (TReportError::Send).
class EReportError : public EKvError {
 public:
  using EKvError::EKvError;
  const char* ClassName() const noexcept override { return "EReportError"; }
};

// Malformed database content.
class EDBError : public EKvError {
 public:
  using EKvError::EKvError;
  const char* ClassName() const noexcept override { return "EDBError"; }
};

// A text that should hold a number does not ("'xyz' is not a valid integer value").
class EConvertError : public EKvError {
 public:
  using EKvError::EKvError;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// Reading past the end of a stream, or a stream that failed to read.
class EReadError : public EKvError {
 public:
  using EKvError::EKvError;
  const char* ClassName() const noexcept override { return "EReadError"; }
};

// The machine, not the content, failed: out of memory, an I/O error, no
// permission, an object that is not a regular file. Whoever meets it keeps
// what it was reading (a database archive is not deleted for it).
class EResourceError : public EKvError {
 public:
  using EKvError::EKvError;
  const char* ClassName() const noexcept override { return "EResourceError"; }
};

// A file could not be opened. Code() is the system error in the Windows
// numbering the rest of the system speaks (2 not found, 3 path not found,
// 5 access denied, 32 sharing violation, 123 invalid name).
class EFOpenError : public EKvError {
 public:
  EFOpenError(const std::string& message, int code) : EKvError(message), code_(code) {}
  const char* ClassName() const noexcept override { return "EFOpenError"; }
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

// The class name of any exception, for reports and CoreLastError().
const char* ExceptionClassName(const std::exception& e) noexcept;

}  // namespace kv
