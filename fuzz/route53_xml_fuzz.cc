// The Route 53 API's XML answers, read and searched as its client does.
#include <cstddef>
#include <cstdint>

#include "backend/internal/dnsprovider/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The root stays in scope for the whole run because the searches below work through pointers
  // obtained from it.
  auto root = kelpo::dnsprovider::ParseXml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root.ok()) return 0;
  for (const auto* zone : root->Find("HostedZone")) {
    (void)zone->ChildText("Id");
    (void)zone->ChildText("Name");
  }
  for (const auto* set : root->Find("ResourceRecordSet")) {
    // A record set without this child yields null and is skipped, so values are read only beneath
    // a ResourceRecords element.
    if (const auto* records = set->Child("ResourceRecords")) {
      for (const auto* record : records->Find("Value")) (void)record->text.size();
    }
  }
  (void)root->ChildText("Message");
  return 0;
}
