/// The error of an operating-system I/O step: a kind plus a message. The message of an OS
/// failure reads like "No such file or directory (os error 2)". Header-only.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace quelmar {

// kind_of_errno never yields invalid_data or unexpected_eof; a caller has to choose those itself,
// for example through custom.
enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  invalid_input,
  invalid_data,
  timed_out,
  connection_refused,
  connection_aborted,
  connection_reset,
  network_unreachable,
  host_unreachable,
  would_block,
  interrupted,
  unexpected_eof,
  other,
};

// The factories below fill this aggregate by position, so reordering the fields means changing
// their braces too.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  int os_errno = 0;  // 0 when the error did not come from the OS
  std::string message;

  static IoError custom(IoErrorKind kind, std::string message) { return {kind, 0, std::move(message)}; }

  // Keeps the raw number beside the kind, so errors that share a kind can still be told apart:
  // EACCES and EPERM both become permission_denied. The strerror text is copied into the string at
  // once, since a later strerror call may overwrite its buffer.
  static IoError from_errno(int err) {
    return {kind_of_errno(err), err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
  }

  // Call it directly after the failed call and on the same thread: errno is per thread, and
  // another library call in between may change it.
  static IoError last() { return from_errno(errno); }

  // An errno without a case becomes other, as EPIPE does; from_errno still keeps its number and
  // text.
  static IoErrorKind kind_of_errno(int err) {
    switch (err) {
      case ENOENT: return IoErrorKind::not_found;
      case EACCES:
      case EPERM: return IoErrorKind::permission_denied;
      case EEXIST: return IoErrorKind::already_exists;
      case EINVAL: return IoErrorKind::invalid_input;
      case ETIMEDOUT: return IoErrorKind::timed_out;
      case ECONNREFUSED: return IoErrorKind::connection_refused;
      case ECONNABORTED: return IoErrorKind::connection_aborted;
      case ECONNRESET: return IoErrorKind::connection_reset;
      case ENETUNREACH: return IoErrorKind::network_unreachable;
      case EHOSTUNREACH: return IoErrorKind::host_unreachable;
      // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a
      // separate label for it would not compile.
      case EAGAIN: return IoErrorKind::would_block;
      case EINTR: return IoErrorKind::interrupted;
      default: return IoErrorKind::other;
    }
  }
};

/// The kind's name as the message helpers read it ("TimedOut", "ConnectionRefused", ...).
inline const char* io_error_kind_name(IoErrorKind kind) {
  // With no default label, compilers can warn when a new kind lacks a name here; the return after
  // the switch covers values outside the enumerators.
  switch (kind) {
    case IoErrorKind::not_found: return "NotFound";
    case IoErrorKind::permission_denied: return "PermissionDenied";
    case IoErrorKind::already_exists: return "AlreadyExists";
    case IoErrorKind::invalid_input: return "InvalidInput";
    case IoErrorKind::invalid_data: return "InvalidData";
    case IoErrorKind::timed_out: return "TimedOut";
    case IoErrorKind::connection_refused: return "ConnectionRefused";
    case IoErrorKind::connection_aborted: return "ConnectionAborted";
    case IoErrorKind::connection_reset: return "ConnectionReset";
    case IoErrorKind::network_unreachable: return "NetworkUnreachable";
    case IoErrorKind::host_unreachable: return "HostUnreachable";
    case IoErrorKind::would_block: return "WouldBlock";
    case IoErrorKind::interrupted: return "Interrupted";
    case IoErrorKind::unexpected_eof: return "UnexpectedEof";
    case IoErrorKind::other: return "Other";
  }
  return "Other";
}

}  // namespace quelmar
