#include "zvar/time_percent.h"

#include <iomanip>

namespace zvar {

std::ostream& operator<<(std::ostream& os, const TimePercent& tp) {
    if (tp.real_time_us <= 0) {
        return os << "0";
    }
    return os << std::fixed << std::setprecision(3)
              << static_cast<double>(tp.time_us) / static_cast<double>(tp.real_time_us);
}

}  // namespace zvar
