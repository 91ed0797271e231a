// The certificate file store: one version directory in use per domain and
// type under Root, the replaced one copied to BackupRoot first.
//
// A new version is written completely into a hidden work directory and then
// renamed into place, so after a crash the version in use is always complete:
// either the old one or the new one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backend/internal/certificate/resource.h"
#include "backend/internal/certificate/saved_resource.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"

namespace kelpo::certificate {

struct FileStore {
  std::string root;
  std::string backup_root;
  core::Env* env = nullptr;  // clock; null: system clock

  core::Result<SavedResource> SaveForType(const core::Context& ctx, const std::string& domain,
                                          const std::string& certificate_type, const Resource& resource) const;
  // Untyped layout: the files directly in Root/<domain directory>.
  core::Result<SavedResource> Save(const core::Context& ctx, const std::string& domain, const Resource& resource) const;
  core::Result<std::string> CurrentDirectory(const std::string& domain, const std::string& certificate_type) const;
  core::Result<std::pair<SavedResource, Resource>> LoadCurrent(const core::Context& ctx, const std::string& domain,
                                                               const std::string& certificate_type) const;
  core::Result<std::pair<SavedResource, Resource>> LoadVersion(const core::Context& ctx, const std::string& domain,
                                                               const std::string& certificate_type,
                                                               const std::string& version) const;
  core::Result<std::vector<SavedResource>> ListVersions(const core::Context& ctx, const std::string& domain,
                                                        const std::string& certificate_type) const;
  // Only the version in use is kept, so every restore is refused.
  core::Result<SavedResource> RestoreVersion(const core::Context& ctx, const std::string& domain,
                                             const std::string& certificate_type, const std::string& version) const;

  // Copies `dir`'s regular files to BackupRoot/<domain directory>/<stamp>[-NN];
  // empty when there was nothing to copy.
  core::Result<std::string> BackupExisting(const std::string& dir, const std::string& domain) const;

 private:
  // What both save forms start from: the checked resource, its primary name
  // and the store's root directory.
  struct SaveInput {
    Resource checked;
    std::string primary;
    std::string root;
  };
  core::Result<SaveInput> PrepareSave(const core::Context& ctx, const std::string& domain,
                                      const Resource& resource) const;
  core::TimePoint Now() const;
  core::Result<std::string> RootDir() const;
  core::Result<std::string> TypeDirectory(const std::string& domain, const std::string& type) const;
};

// Undoes one SaveForType: restores the backed-up files, or removes the new ones.
core::Status RollbackSavedResource(const core::Context& ctx, const SavedResource& saved);

// Removes a replaced version directory that must lie within `type_dir`.
core::Status RemoveCertificateDirectory(const std::string& dir, const std::string& type_dir);

}  // namespace kelpo::certificate
