// The fixed catalogue of supported DNS services: what the interface lists and
// which credential fields each one needs, plus the credential check shared
// by the provider factory and the online test.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/status.h"

namespace kelpo::dnsprovider {

// Credential name → value, as stored in the secret store.
using Credentials = std::map<std::string, std::string>;

struct CredentialField {
  std::string name;
  std::string label;
  bool secret = false;
  bool required = false;
  std::string placeholder;  // left out of JSON when empty
};

struct Descriptor {
  std::string id;
  std::string name;
  bool available = false;
  std::vector<CredentialField> credential_fields;
  std::string description;
};

void to_json(nlohmann::json& j, const CredentialField& f);
void to_json(nlohmann::json& j, const Descriptor& d);

// Every entry in listing order; built once, never changed.
const std::vector<Descriptor>& Catalog();

// The identifier is trimmed and lower-cased; unknown → "未知 DNS 服务商：<id>".
core::Result<Descriptor> GetDescriptor(const std::string& provider_id);

// Trims every field of the provider's form, fails on an empty required one
// ("<label>不能为空") or on a key the form does not have ("DNS 凭据字段无效：<key>"),
// and returns the non-empty values only.
core::Result<Credentials> ValidateCredentials(const std::string& provider_id, const Credentials& credentials);

}  // namespace kelpo::dnsprovider
