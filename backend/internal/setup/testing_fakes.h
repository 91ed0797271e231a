// Scripted stand-ins for the credential test's collaborators: a provider
// factory whose providers write into a fake public DNS, with switches for
// every way the online stages can go wrong.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/internal/acme/jws.h"
#include "backend/internal/dnsprovider/factory.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/setup/public_dns.h"

namespace kelpo::setup::testing {

class FakePublicDNS : public PublicDNS {
 public:
  core::Result<std::vector<std::string>> LookupTXT(const core::Context&, const std::string& fqdn) override {
    std::lock_guard<std::mutex> lock(mu);
    lookups.push_back(fqdn);
    if (!lookup_error.ok()) return lookup_error;
    return txt[fqdn];
  }
  core::Result<std::string> FollowCNAME(const core::Context&, const std::string& fqdn) override {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = cnames.find(fqdn);
    return it == cnames.end() ? fqdn : it->second;
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> txt;  // "name." → values
  std::map<std::string, std::string> cnames;           // "name." → "target."
  core::Status lookup_error;
  std::vector<std::string> lookups;
};

// What the scripted provider does, and what it was asked.
struct Script {
  core::Status present_error;
  core::Status cleanup_error;
  bool publish = true;          // Present makes the record visible
  bool unpublish = true;        // CleanUp makes it invisible again
  std::string publish_at;       // "" : the record's own name
  std::vector<std::string> calls;  // "present <domain>", "cleanup <domain> live|done"
};

class ScriptedProvider : public acme::ChallengeProvider {
 public:
  ScriptedProvider(Script* script, FakePublicDNS* dns) : script_(script), dns_(dns) {}
  core::Status Present(const core::Context&, const std::string& domain, const std::string&,
                       const std::string& key_auth) override {
    script_->calls.push_back("present " + domain);
    if (script_->publish) {
      std::lock_guard<std::mutex> lock(dns_->mu);
      dns_->txt[Name(domain)].push_back(" " + acme::DNS01Value(key_auth) + " ");
    }
    return script_->present_error;
  }
  core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string&,
                       const std::string&) override {
    script_->calls.push_back("cleanup " + domain + (ctx.Done() ? " done" : " live"));
    if (script_->cleanup_error.ok() && script_->unpublish) {
      std::lock_guard<std::mutex> lock(dns_->mu);
      dns_->txt.erase(Name(domain));
    }
    return script_->cleanup_error;
  }

 private:
  std::string Name(const std::string& domain) const {
    return script_->publish_at.empty() ? dnsprovider::ChallengeFQDN(domain) + "." : script_->publish_at;
  }
  Script* script_;
  FakePublicDNS* dns_;
};

class ScriptedFactory : public dnsprovider::ProviderFactory {
 public:
  ScriptedFactory(Script* script, FakePublicDNS* dns) : script_(script), dns_(dns) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(
      const std::string& provider_id, const dnsprovider::Credentials& credentials) const override {
    created.push_back(provider_id);
    last_credentials = credentials;
    if (provider_id == "other") return core::Status::Error("DNS 服务商适配器尚未开放：其他服务商");
    return std::unique_ptr<acme::ChallengeProvider>(new ScriptedProvider(script_, dns_));
  }
  mutable std::vector<std::string> created;
  mutable dnsprovider::Credentials last_credentials;

 private:
  Script* script_;
  FakePublicDNS* dns_;
};

}  // namespace kelpo::setup::testing
