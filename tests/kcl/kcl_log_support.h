// A library log in a temporary directory, for tests that read what the library logged.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../api/support/files.h"
#include "kcl_log.h"
#include "kcl_platform.h"

class TempLog {
public:
    TempLog() {
        EXPECT_FALSE(dir_.path().empty());
        path_ = dir_.path() + "/" + KCL_LOG_FILE_NAME;
        file_ = fopen(path_.c_str(), "w");
        EXPECT_NE(file_, nullptr);
        mutex_ = platformMutexCreate();
        kclLogInit(file_, mutex_);
    }
    ~TempLog() {
        kclSetLogCallback(nullptr);
        kclLogInit(nullptr, nullptr);
        platformMutexDestroy(mutex_);
        if (file_) fclose(file_);
    }
    TempLog(const TempLog &) = delete;
    TempLog &operator=(const TempLog &) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Lines whose text after the timestamp contains `needle`.
    std::vector<std::string> matching(const std::string &needle) const {
        std::vector<std::string> out;
        for (const std::string &line : lines())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    const std::string &dir() const { return dir_.path(); }
    // Another file in the log's directory, open for reading and writing.
    FILE *openFile(const std::string &name) const { return fopen((dir_.path() + "/" + name).c_str(), "w+"); }
    FILE *file() const { return file_; }
    KclMutex *mutex() const { return mutex_; }

private:
    kapi_test::TempDir dir_;
    std::string path_;
    FILE *file_ = nullptr;
    KclMutex *mutex_ = nullptr;
};
