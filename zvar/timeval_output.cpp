#include "zvar/timeval_output.h"

#include <iomanip>

__attribute__((weak)) std::ostream& operator<<(std::ostream& os, const timeval& tv) {
    const char old_fill = os.fill();
    os << tv.tv_sec << '.' << std::setw(6) << std::setfill('0') << tv.tv_usec;
    os.fill(old_fill);
    return os;
}
