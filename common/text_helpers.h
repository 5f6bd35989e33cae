// Small text helpers: percent-encoding of object names, lower-case GUIDs, and the form of a status
// in log lines. Reentrant.

#pragma once

#include <string>

#include "base/logging.h"
#include "base/status.h"

namespace tovrafs {

// ASCII letters, digits and "-._~" are kept, "/" too unless encode_slash; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string url_encode(const std::string& src, bool encode_slash);

// "%" and two hexadecimal digits (either case) become one byte; everything else, a "%" without two
// hexadecimal digits after it included, is copied as it stands. Never reads past src.
std::string url_decode(const std::string& src);

// A new random GUID in lower case: 36 characters, groups of 8, 4, 4, 4 and 12 hexadecimal digits
// joined by hyphens, every one of the 128 bits random (base::GenerateGUID).
std::string uuid_gen();

// "{ errcode: <code>, errmsg: <text> }" (0 and "OK" for a success).
std::string status2str(const base::Status& status);
// Writes status2str(status).
logging::LogStream& operator<<(logging::LogStream& os, const base::Status& status);

// The same form in the middle of a line, where the stream is already a plain std::ostream:
//   LOG(ERROR) << "getattr failed, status: " << StatusText(st);
// Holds a reference to status: use it within the statement only.
struct StatusText {
    explicit StatusText(const base::Status& s) : status(s) {}
    const base::Status& status;
};
std::ostream& operator<<(std::ostream& os, const StatusText& text);

}  // namespace tovrafs
