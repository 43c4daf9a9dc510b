// A scratch temporary directory per test: TMPDIR points at it, so storage stays apart.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvara::testing {

class scratch_dir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvara-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("TMPDIR", root.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string path(const std::string& name) const { return root + "/" + name; }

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

    std::string root;
};

}  // namespace kelvara::testing
