#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "native/app_catalog.h"
#include "platform/process/recording_launcher.h"
#include "unit/native/temp_dir.h"
#include "util/env.h"

namespace kelvaro::testing {

// Four installation folders as the Windows variables name them, and a
// recording launcher whose "where" probes find nothing unless told otherwise.
class CatalogFixture : public ::testing::Test {
 protected:
  CatalogFixture() {
    env_->set("ProgramFiles", program_files_.str());
    env_->set("ProgramFiles(x86)", program_files_x86_.str());
    env_->set("LocalAppData", local_app_data_.str());
    env_->set("AppData", app_data_.str());
  }

  AppCatalog catalog() const { return AppCatalog(env_, launcher_); }

  static ProcessCommand where(const std::string& name) { return {"where", {name}}; }

  TempDir program_files_;
  TempDir program_files_x86_;
  TempDir local_app_data_;
  TempDir app_data_;
  std::shared_ptr<MapEnvironment> env_ = std::make_shared<MapEnvironment>();
  std::shared_ptr<RecordingProcessLauncher> launcher_ = std::make_shared<RecordingProcessLauncher>();
};

}  // namespace kelvaro::testing
