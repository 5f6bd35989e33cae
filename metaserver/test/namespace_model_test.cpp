// The model check of the changing calls: random sequences of calls over a small set of names, each
// answered and applied by the namespace and by an in-memory model, compared after every step
// (every path's lookup) and at the end (a reload from the store builds the same tree; on three
// replicas every replica holds the same rows and tree).
//
// TOVRA_NS_MODEL_STEPS sets the number of steps (200 by default), TOVRA_NS_MODEL_SEED the seed.
// Rename joins by adding its operation to operations() below.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/test/namespace_change_fixture.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/test/namespace_model.h"
#include "metaserver/test/namespace_test_util.h"

namespace tovrafs {
namespace {

using testing::attr_of;
using testing::NamespaceModel;

const char* const NAMES[] = {"a", "b", "c"};
const int MAX_DEPTH = 3;

int64_t env_or(const char* name, int64_t fallback) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? strtoll(value, nullptr, 10) : fallback;
}

// Every path of up to MAX_DEPTH names, the root first.
std::vector<std::string> all_paths() {
    std::vector<std::string> paths = {"/"};
    std::vector<std::string> level = {""};
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        std::vector<std::string> next;
        for (const std::string& prefix : level) {
            for (const char* name : NAMES) {
                next.push_back(prefix + "/" + name);
            }
        }
        paths.insert(paths.end(), next.begin(), next.end());
        level.swap(next);
    }
    return paths;
}

class NamespaceModelTest : public testing::NamespaceChangeTest {
protected:
    // One kind of step: draws its arguments from rng, calls the namespace and the model, and
    // returns "" when both answered the same, else what differed.
    struct Operation {
        const char* name;
        int weight;
        std::function<std::string(NamespaceModelTest*, std::mt19937_64&, const std::string&)> run;
    };

    static std::vector<Operation> operations() {
        return {
            {"mkdir", 3,
             [](NamespaceModelTest* t, std::mt19937_64& rng, const std::string& path) {
                 const bool recursive = rng() % 2 == 0;
                 const bool overwrite = rng() % 4 == 0;
                 const uint32_t perms = 0700 | uint32_t(rng() % 0100);
                 MkdirRequest request;
                 request.set_path(path);
                 request.set_recursive(recursive);
                 request.set_overwrite_dir_attr(overwrite);
                 *request.mutable_inode_attr() = attr_of(S_IFDIR | perms, 100 + rng() % 100);
                 return t->compare("mkdir " + path + (recursive ? " -p" : "") +
                                       (overwrite ? " overwriting" : ""),
                                   t->call_mkdir(&request),
                                   t->model.mkdir(path, recursive, perms, overwrite));
             }},
            {"create", 3,
             [](NamespaceModelTest* t, std::mt19937_64& rng, const std::string& path) {
                 const uint32_t perms = 0600 | uint32_t(rng() % 0100);
                 const uint64_t size = rng() % 1000;
                 const bool overwrite = rng() % 4 != 0;
                 CreateRequest request;
                 request.set_path(path);
                 request.set_overwrite(overwrite);
                 *request.mutable_inode_attr() = attr_of(S_IFREG | perms, 100 + rng() % 100, "e");
                 request.mutable_inode_attr()->set_size(size);
                 return t->compare("create " + path + (overwrite ? "" : " no overwrite"),
                                   t->call_create(&request),
                                   t->model.create(path, perms, size, overwrite));
             }},
            {"setattr", 2,
             [](NamespaceModelTest* t, std::mt19937_64& rng, const std::string& path) {
                 const uint32_t perms = 0500 | uint32_t(rng() % 0100);
                 const bool has_size = rng() % 2 == 0;
                 const uint64_t size = rng() % 1000;
                 InodeAttr attr;
                 attr.set_mode(perms);
                 if (has_size) {
                     attr.set_size(size);
                 }
                 return t->compare("setattr " + path, t->setattr(path, attr),
                                   t->model.setattr(path, perms, has_size, size));
             }},
            {"delete", 2,
             [](NamespaceModelTest* t, std::mt19937_64& rng, const std::string& path) {
                 const bool recursive = rng() % 2 == 0;
                 // The bucket step is left out: the model has no bucket.
                 const std::string answer = testing::deletes::delete_path(
                     t->ns.get(), path, [recursive](DeletePathRequest* request) {
                         request->set_recursive(recursive);
                         request->set_delete_zobs(false);
                     });
                 return t->compare("delete " + path + (recursive ? " -r" : ""), answer,
                                   t->model.remove(path, recursive));
             }},
        };
    }

    std::string compare(const std::string& what, const std::string& answer, int expected) {
        const int code = answer == "0" ? 0 : atoi(answer.c_str());
        if (code == expected) {
            return "";
        }
        return what + ": answered \"" + answer + "\", the model says " +
               std::to_string(expected);
    }

    // "" when every path looks up as the model has it.
    std::string check_tree() {
        for (const std::string& path : paths) {
            InodeAttr attr;
            const bool found = ns->lookup(path, &attr).ok();
            const NamespaceModel::Entry* entry = model.find(path);
            if (found != (entry != nullptr)) {
                return path + (found ? " exists, not in the model" : " missing");
            }
            if (!found) {
                continue;
            }
            const bool is_dir = (attr.mode() & S_IFMT) == S_IFDIR;
            if (is_dir != entry->is_dir || (attr.mode() & 07777) != entry->perms ||
                attr.size() != entry->size || attr.inode() == 0) {
                return path + " is " + attr.ShortDebugString();
            }
        }
        return "";
    }

    const std::vector<std::string> paths = all_paths();
    NamespaceModel model;

    // Runs the steps against ns and the model, comparing after each; a fatal failure ends it.
    void run_steps() {
        const int64_t steps = env_or("TOVRA_NS_MODEL_STEPS", 200);
        const uint64_t seed = uint64_t(env_or("TOVRA_NS_MODEL_SEED", int64_t(time(nullptr))));
        SCOPED_TRACE("TOVRA_NS_MODEL_SEED=" + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const std::vector<Operation> ops = operations();
        int total_weight = 0;
        for (const Operation& op : ops) {
            total_weight += op.weight;
        }
        for (int64_t step = 0; step < steps; ++step) {
            int pick = int(rng() % uint64_t(total_weight));
            size_t k = 0;
            while (pick >= ops[k].weight) {
                pick -= ops[k].weight;
                ++k;
            }
            const std::string& path = paths[rng() % paths.size()];
            const std::string difference = ops[k].run(this, rng, path);
            ASSERT_EQ("", difference) << "step " << step;
            ASSERT_EQ("", check_tree()) << "after step " << step << ", " << ops[k].name << " "
                                        << path;
        }
    }
};

TEST_P(NamespaceModelTest, RandomCallsMatchTheModel) {
    run_steps();
    scoped_refptr<Namespace> reloaded = new Namespace(nsid, testing::CHANGE_TEST_ROOT, false,
                                                      store, nullptr);
    ASSERT_EQ(0, reloaded->on_load(store));
    EXPECT_EQ(testing::ReplicatedNamespaces::dump_tree(ns.get()),
              testing::ReplicatedNamespaces::dump_tree(reloaded.get()));
    reloaded->stop();
    reloaded->join();
}

INSTANTIATE_TEST_SUITE_P(Replicas, NamespaceModelTest, ::testing::Values(1, 3),
                         testing::replica_count_name);

}  // namespace
}  // namespace tovrafs
