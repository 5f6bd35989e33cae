#include "zelno-rpc/policy/server_list.h"

#include "base/fast_rand.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const uint32_t kFirstPrimeOffset = 36809;
const uint32_t kLastPrimeOffset = 41579;

std::vector<uint32_t>* MakePrimeOffsets() {
    std::vector<uint32_t>* primes = new std::vector<uint32_t>;
    for (uint32_t n = kFirstPrimeOffset; n <= kLastPrimeOffset; ++n) {
        bool is_prime = true;
        for (uint32_t d = 2; d * d <= n; ++d) {
            if (n % d == 0) {
                is_prime = false;
                break;
            }
        }
        if (is_prime) {
            primes->push_back(n);
        }
    }
    return primes;
}

}  // namespace

bool ServerList::Add(ServerList& bg, const ServerId& server) {
    if (bg.server_list.capacity() < 128) {
        bg.server_list.reserve(128);
    }
    auto inserted = bg.server_map.emplace(server, bg.server_list.size());
    if (!inserted.second) {
        return false;
    }
    bg.server_list.push_back(server);
    return true;
}

bool ServerList::Remove(ServerList& bg, const ServerId& server) {
    auto it = bg.server_map.find(server);
    if (it == bg.server_map.end()) {
        return false;
    }
    const size_t index = it->second;
    bg.server_list[index] = bg.server_list.back();
    bg.server_map[bg.server_list[index]] = index;
    bg.server_list.pop_back();
    bg.server_map.erase(it);
    return true;
}

void ServerList::PrintServer(std::ostream& os, const ServerId& server) {
    PrintVerbose(os, server);
}

const std::vector<uint32_t>& PrimeOffsets() {
    static const std::vector<uint32_t>* const primes = MakePrimeOffsets();
    return *primes;
}

uint32_t RandomPrimeOffset() {
    const std::vector<uint32_t>& primes = PrimeOffsets();
    return primes[base::fast_rand_less_than(primes.size())];
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
