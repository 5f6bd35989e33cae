#include "base/guid.h"

#include "base/rand_util.h"
#include "base/strings/string_printf.h"

namespace base {

std::string GenerateGUID() {
    const uint64_t bytes[2] = {RandUint64(), RandUint64()};
    return RandomDataToGUIDString(bytes);
}

std::string RandomDataToGUIDString(const uint64_t bytes[2]) {
    return StringPrintf("%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned int>(bytes[0] >> 32),
                        static_cast<unsigned int>((bytes[0] >> 16) & 0x0000ffff),
                        static_cast<unsigned int>(bytes[0] & 0x0000ffff),
                        static_cast<unsigned int>(bytes[1] >> 48),
                        static_cast<unsigned long long>(bytes[1] & 0x0000ffffffffffffULL));
}

}  // namespace base
