#include "base/third_party/vorn_fp/bigint.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace vorn_fp {
namespace {

// Both locks are created on first use and never destroyed, so conversions stay usable from static
// destructors and from threads that outlive main().
std::mutex& FreeListLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::mutex& PowerOfFiveLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

constexpr int kPoolUnits = 288;  // 8-byte units: 2304 bytes

// Guarded by FreeListLock().
Bigint* g_free_lists[kMaxPooledK + 1];
uint64_t g_pool[kPoolUnits];
int g_pool_cursor = 0;

// 5^4, 5^8, 5^16, ...: each entry links to its square. Entries are published with release stores
// and read without the lock, so the lock is only taken to add one.
Bigint* g_powers_of_five = nullptr;

void* AllocateOrDie(size_t bytes) {
    void* block = malloc(bytes);
    if (block == nullptr) {
        fprintf(stderr, "vorn_fp: out of memory allocating %zu bytes\n", bytes);
        abort();
    }
    return block;
}

void Trim(Bigint* b) {
    uint32_t* x = Words(b);
    while (b->wds > 1 && x[b->wds - 1] == 0) {
        --b->wds;
    }
}

int KForWords(int words) {
    int k = 0;
    while ((1 << k) < words) {
        ++k;
    }
    return k;
}

// Subtracts multiplier * divisor from b, which must not go negative.
void SubtractMultiple(Bigint* b, const Bigint* divisor, uint32_t multiplier) {
    uint32_t* x = Words(b);
    const uint32_t* y = Words(divisor);
    uint64_t carry = 0;
    uint64_t borrow = 0;
    for (int i = 0; i < b->wds; ++i) {
        uint64_t product = carry;
        if (i < divisor->wds) {
            product += static_cast<uint64_t>(y[i]) * multiplier;
        }
        carry = product >> 32;
        uint64_t difference = static_cast<uint64_t>(x[i]) - static_cast<uint32_t>(product) - borrow;
        x[i] = static_cast<uint32_t>(difference);
        borrow = (difference >> 32) & 1;
    }
    Trim(b);
}

}  // namespace

Bigint* Balloc(int k) {
    Bigint* block;
    {
        std::lock_guard<std::mutex> guard(FreeListLock());
        if (k <= kMaxPooledK && g_free_lists[k] != nullptr) {
            block = g_free_lists[k];
            g_free_lists[k] = block->next;
        } else if (k <= kMaxPooledK) {
            const int units = (32 + 4 * ((1 << k) - 1) + 7) / 8;
            if (g_pool_cursor + units <= kPoolUnits) {
                block = reinterpret_cast<Bigint*>(g_pool + g_pool_cursor);
                g_pool_cursor += units;
            } else {
                block = static_cast<Bigint*>(AllocateOrDie(units * 8));
            }
        } else {
            block = static_cast<Bigint*>(AllocateOrDie((static_cast<size_t>(1) << k) / 2 * 8 + 32));
        }
        block->k = k;
        block->maxwds = 1 << k;
    }
    block->sign = 0;
    block->wds = 0;
    return block;
}

void Bfree(Bigint* b) {
    if (b == nullptr) {
        return;
    }
    if (b->k > kMaxPooledK) {
        free(b);
        return;
    }
    std::lock_guard<std::mutex> guard(FreeListLock());
    b->next = g_free_lists[b->k];
    g_free_lists[b->k] = b;
}

Bigint* BigintFromUint64(uint64_t value) {
    Bigint* b = Balloc(1);
    uint32_t* x = Words(b);
    x[0] = static_cast<uint32_t>(value);
    x[1] = static_cast<uint32_t>(value >> 32);
    b->wds = x[1] != 0 ? 2 : 1;
    return b;
}

Bigint* BigintCopy(const Bigint* b) {
    Bigint* copy = Balloc(b->k);
    copy->sign = b->sign;
    copy->wds = b->wds;
    memcpy(Words(copy), Words(b), b->wds * sizeof(uint32_t));
    return copy;
}

Bigint* MultiplyAdd(Bigint* b, uint32_t multiplier, uint32_t addend) {
    uint32_t* x = Words(b);
    uint64_t carry = addend;
    for (int i = 0; i < b->wds; ++i) {
        uint64_t product = static_cast<uint64_t>(x[i]) * multiplier + carry;
        x[i] = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
    if (carry != 0) {
        if (b->wds == b->maxwds) {
            Bigint* larger = Balloc(b->k + 1);
            larger->wds = b->wds;
            memcpy(Words(larger), x, b->wds * sizeof(uint32_t));
            Bfree(b);
            b = larger;
            x = Words(b);
        }
        x[b->wds++] = static_cast<uint32_t>(carry);
    }
    Trim(b);
    return b;
}

Bigint* Multiply(const Bigint* a, const Bigint* b) {
    if (a->wds < b->wds) {
        const Bigint* t = a;
        a = b;
        b = t;
    }
    const int words = a->wds + b->wds;
    Bigint* product = Balloc(KForWords(words));
    uint32_t* z = Words(product);
    memset(z, 0, words * sizeof(uint32_t));
    const uint32_t* x = Words(a);
    const uint32_t* y = Words(b);
    for (int j = 0; j < b->wds; ++j) {
        const uint64_t factor = y[j];
        if (factor == 0) {
            continue;
        }
        uint64_t carry = 0;
        for (int i = 0; i < a->wds; ++i) {
            uint64_t t = x[i] * factor + z[i + j] + carry;
            z[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        z[j + a->wds] = static_cast<uint32_t>(carry);
    }
    product->wds = words;
    Trim(product);
    return product;
}

Bigint* MultiplyByPowerOfFive(Bigint* b, int exponent) {
    static const uint32_t kSmallPowers[3] = {5, 25, 125};
    if ((exponent & 3) != 0) {
        b = MultiplyAdd(b, kSmallPowers[(exponent & 3) - 1], 0);
    }
    exponent >>= 2;
    if (exponent == 0) {
        return b;
    }
    Bigint* power = __atomic_load_n(&g_powers_of_five, __ATOMIC_ACQUIRE);
    if (power == nullptr) {
        std::lock_guard<std::mutex> guard(PowerOfFiveLock());
        power = __atomic_load_n(&g_powers_of_five, __ATOMIC_ACQUIRE);
        if (power == nullptr) {
            power = BigintFromUint64(625);
            power->next = nullptr;
            __atomic_store_n(&g_powers_of_five, power, __ATOMIC_RELEASE);
        }
    }
    for (;;) {
        if ((exponent & 1) != 0) {
            Bigint* product = Multiply(b, power);
            Bfree(b);
            b = product;
        }
        exponent >>= 1;
        if (exponent == 0) {
            return b;
        }
        Bigint* square = __atomic_load_n(&power->next, __ATOMIC_ACQUIRE);
        if (square == nullptr) {
            std::lock_guard<std::mutex> guard(PowerOfFiveLock());
            square = __atomic_load_n(&power->next, __ATOMIC_ACQUIRE);
            if (square == nullptr) {
                square = Multiply(power, power);
                square->next = nullptr;
                __atomic_store_n(&power->next, square, __ATOMIC_RELEASE);
            }
        }
        power = square;
    }
}

Bigint* ShiftLeft(Bigint* b, int bits) {
    if (bits == 0 || IsZero(b)) {
        return b;
    }
    const int word_shift = bits >> 5;
    const int bit_shift = bits & 31;
    const int words = b->wds + word_shift + 1;
    Bigint* result = b;
    if (words > b->maxwds) {
        result = Balloc(KForWords(words));
    }
    const uint32_t* x = Words(b);
    uint32_t* z = Words(result);
    // Walking from the top lets the shift run in place.
    if (bit_shift == 0) {
        for (int i = b->wds - 1; i >= 0; --i) {
            z[i + word_shift] = x[i];
        }
        z[b->wds + word_shift] = 0;
    } else {
        uint32_t carried = 0;
        for (int i = b->wds - 1; i >= 0; --i) {
            const uint32_t word = x[i];
            z[i + word_shift + 1] = carried | (word >> (32 - bit_shift));
            carried = word << bit_shift;
        }
        z[word_shift] = carried;
    }
    for (int i = 0; i < word_shift; ++i) {
        z[i] = 0;
    }
    result->wds = words;
    Trim(result);
    if (result != b) {
        Bfree(b);
    }
    return result;
}

int Compare(const Bigint* a, const Bigint* b) {
    if (a->wds != b->wds) {
        return a->wds < b->wds ? -1 : 1;
    }
    const uint32_t* x = Words(a);
    const uint32_t* y = Words(b);
    for (int i = a->wds - 1; i >= 0; --i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

int CompareSum(const Bigint* a, const Bigint* b, const Bigint* c) {
    const int n = c->wds;
    if (a->wds > n || b->wds > n) {
        return 1;  // a or b alone exceeds c
    }
    if (n >= 2) {
        // Most calls are settled by the top two words of c: a + b lies within two units of that
        // window of their sum.
        auto top = [n](const Bigint* x) -> uint64_t {
            const uint32_t* words = Words(x);
            uint64_t value = x->wds > n - 2 ? words[n - 2] : 0;
            if (x->wds == n) {
                value |= static_cast<uint64_t>(words[n - 1]) << 32;
            }
            return value;
        };
        const unsigned __int128 sum = static_cast<unsigned __int128>(top(a)) + top(b);
        const uint64_t top_c = top(c);
        if (sum + 2 <= top_c) {
            return -1;
        }
        if (sum >= static_cast<unsigned __int128>(top_c) + 1) {
            return 1;
        }
    }
    const int words =
        a->wds > b->wds ? (a->wds > c->wds ? a->wds : c->wds) : (b->wds > c->wds ? b->wds : c->wds);
    const uint32_t* x = Words(a);
    const uint32_t* y = Words(b);
    const uint32_t* z = Words(c);
    int64_t carry = 0;
    bool is_nonzero = false;
    for (int i = 0; i < words; ++i) {
        int64_t t = carry;
        if (i < a->wds) {
            t += x[i];
        }
        if (i < b->wds) {
            t += y[i];
        }
        if (i < c->wds) {
            t -= z[i];
        }
        if (static_cast<uint32_t>(t) != 0) {
            is_nonzero = true;
        }
        carry = t >> 32;  // arithmetic: a borrow shows as -1
    }
    if (carry != 0) {
        return carry < 0 ? -1 : 1;
    }
    return is_nonzero ? 1 : 0;
}

int QuotientRemainder(Bigint* b, const Bigint* divisor) {
    const int n = divisor->wds;
    if (b->wds < n) {
        return 0;
    }
    const uint32_t* x = Words(b);
    uint64_t top = x[n - 1];
    if (b->wds > n) {
        top |= static_cast<uint64_t>(x[n]) << 32;
    }
    // Never above the true quotient, and at most one below it for a normalised divisor.
    uint32_t quotient =
        static_cast<uint32_t>(top / (static_cast<uint64_t>(Words(divisor)[n - 1]) + 1));
    if (quotient != 0) {
        SubtractMultiple(b, divisor, quotient);
    }
    while (Compare(b, divisor) >= 0) {
        SubtractMultiple(b, divisor, 1);
        ++quotient;
    }
    return static_cast<int>(quotient);
}

int NormalisingShift(const Bigint* b) {
    const int bits = 32 - __builtin_clz(Words(b)[b->wds - 1] | 1);
    return bits >= 29 ? 0 : 29 - bits;
}

}  // namespace vorn_fp
