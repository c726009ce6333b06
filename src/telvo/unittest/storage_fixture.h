// StorageTest: a fixture for tests of the storage layer. Each test gets its
// own data directory (as storageGlobalParams.dbpath), journaling off, small
// data files, a client record on the test thread and a running file
// allocator; the settings are restored afterwards. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/util/file_allocator.h"

namespace telvo::unittest {

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag allocatorStarted;
        std::call_once(allocatorStarted, [] { FileAllocator::get()->start(); });
        _saved = storageGlobalParams;
        storageGlobalParams.dbpath = dir.path().string();
        storageGlobalParams.dur = false;
        storageGlobalParams.smallfiles = true;
        Client::initThread("storagetest");
    }
    void TearDown() override {
        Client::detachThread(std::string());
        storageGlobalParams = _saved;
    }

    TempDir dir{"storage"};

private:
    StorageGlobalParams _saved;
};

}  // namespace telvo::unittest
