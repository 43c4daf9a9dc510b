// A scratch temporary directory per test: TMPDIR points at it, so storage stays apart.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "torrent/storage.h"
#include "torrent/torrent.h"

namespace kelvara::testing {

class scratch_dir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvara-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("TMPDIR", root.c_str(), 1);
        storage_root = root + "/kelvara-" + std::to_string(::geteuid());
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string path(const std::string& name) const { return root + "/" + name; }

    // The storage root inside TMPDIR, made (private, as storage makes it) when missing.
    const std::string& make_store() const {
        ::mkdir(storage_root.c_str(), 0700);
        return storage_root;
    }
    std::string stored_path(const std::string& name) const { return storage_root + "/" + name; }
    // A file planted in storage, as an earlier run left it.
    void write_stored(const std::string& name, const std::string& bytes) const {
        make_store();
        write_file("kelvara-" + std::to_string(::geteuid()) + "/" + name, bytes);
    }

    void write_file(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // Output of a shell command, or "" when it fails.
    static std::string run(const std::string& command) {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return out;
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        return pclose(p) == 0 ? out : "";
    }

    std::string root;          // TMPDIR
    std::string storage_root;  // below it
};

// Torrent records made by the test. Records live as long as the process in the engine; here
// their views and descriptors go with the test.
class records_dir : public scratch_dir {
  protected:
    void TearDown() override {
        for (auto& t : records_)
            close_storage(*t);
        scratch_dir::TearDown();
    }

    torrent& record(std::string metadata) {
        records_.push_back(std::make_unique<torrent>());
        torrent& t = *records_.back();
        t.metadata = std::move(metadata);
        info_of(t);
        return t;
    }

    std::vector<std::unique_ptr<torrent>> records_;
};

}  // namespace kelvara::testing
