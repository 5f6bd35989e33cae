// A mempool for tests: counts its live blocks, remembers the size of every request and refuses
// requests once told to.

#pragma once

#include <stdlib.h>

#include <vector>

#include "zsl/mempool.h"

namespace zsl {

class CountingPool : public mempool {
public:
    void* malloc(size_t size) override {
        requests.push_back(size);
        if (refuse) {
            return nullptr;
        }
        ++live_blocks;
        return ::malloc(size);
    }
    void free(void* p, size_t) override {
        if (p != nullptr) {
            --live_blocks;
            ::free(p);
        }
    }

    bool refuse = false;
    int live_blocks = 0;
    std::vector<size_t> requests;
};

}  // namespace zsl
