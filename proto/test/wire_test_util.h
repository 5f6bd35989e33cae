// Helpers shared by the schema tests: hexadecimal byte strings and the envelope fields.

#pragma once

#include <cctype>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "proto/common.pb.h"

namespace proto_test {

// "08 00" -> the two bytes 0x08 0x00. Blanks between bytes are ignored.
inline std::string Hex(const std::string& text) {
    std::string bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ') {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    EXPECT_EQ(-1, high) << "odd number of hex digits in " << text;
    return bytes;
}

// The bytes as upper-case hexadecimal pairs separated by blanks, for readable failures.
inline std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xF]);
    }
    return text;
}

template <typename M>
std::string Wire(const M& message) {
    std::string bytes;
    EXPECT_TRUE(message.SerializePartialToString(&bytes));
    return ToHex(bytes);
}

// req_id of node 10.0.0.1:8000 and log id 7.
inline void FillRequestId(tovrafs::RequestId* req_id) {
    req_id->mutable_node()->set_ip(16777226);
    req_id->mutable_node()->set_port(8000);
    req_id->set_log_id(7);
}
// That req_id as field 1 of its holder: tag, length, then the RequestId.
inline const char* kRequestIdField = "0A 0C 0A 08 08 8A 80 80 08 10 C0 3E 10 07";

// status with errcode 0: field 1 of the holder.
inline const char* kOkStatusField = "0A 02 08 00";

// The wire form rest (hexadecimal pairs) led by kRequestIdField.
inline std::string WithRequestId(const std::string& rest) {
    return std::string(kRequestIdField) + " " + rest;
}

// The wire form rest (hexadecimal pairs) led by kOkStatusField.
inline std::string Ok(const std::string& rest) { return std::string(kOkStatusField) + " " + rest; }

}  // namespace proto_test
