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

size_t ServerList::BatchAdd(ServerList& bg, const std::vector<ServerId>& servers) {
    size_t count = 0;
    for (const ServerId& server : servers) {
        count += Add(bg, server);
    }
    return count;
}

size_t ServerList::BatchRemove(ServerList& bg, const std::vector<ServerId>& servers) {
    size_t count = 0;
    for (const ServerId& server : servers) {
        count += Remove(bg, server);
    }
    return count;
}

const std::vector<uint32_t>& PrimeOffsets() {
    static const std::vector<uint32_t>* const primes = MakePrimeOffsets();
    return *primes;
}

uint32_t RandomPrimeOffset() {
    const std::vector<uint32_t>& primes = PrimeOffsets();
    return primes[base::fast_rand_less_than(primes.size())];
}

void DescribeServerList(std::ostream& os, const DescribeOptions& options, const char* short_name,
                        const char* class_name, const ServerList* servers) {
    if (!options.verbose) {
        os << short_name;
        return;
    }
    os << '{' << class_name << " n=";
    if (servers == nullptr) {
        os << "fail_to_read_db_servers";
    } else {
        os << servers->server_list.size();
        if (options.verbose_level > 4) {
            os << " servers=[";
            for (size_t i = 0; i < servers->server_list.size(); ++i) {
                if (i != 0) {
                    os << ' ';
                }
                PrintVerbose(os, servers->server_list[i]);
            }
            os << ']';
        }
    }
    os << '}';
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
