/*
 * Converts the configuration record to and from its JSON text. Decoding parses the text into a
 * document, then walks it against a table that ties key names to setters holding pointers into the
 * Config being filled; nested sections repeat the same walk with a longer path for messages.
 * Encoding goes the other way: the record becomes an ordered document, and a separate writer turns
 * that into indented text with its own string escaping. The key table and the document builder are
 * two independent lists, so a new setting has to be added to both or it will be lost on load or on
 * save.
 */
#include "backend/internal/config/json_codec.h"

#include <cstdio>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

using core::Status;
using Json = nlohmann::ordered_json;

// ---- decoding ----

// Case folding used for key matching: ASCII letters plus the two non-ASCII
// runes that fold onto ASCII letters (KELVIN SIGN, LATIN SMALL LONG S).
std::string FoldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // substr clips at the end of the key, so a key that stops in the middle of a sequence simply
    // fails to match. The loop's own ++i adds the last step, so 2 here skips all three bytes.
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else {
      out += key[i];
    }
  }
  return core::ToLower(out);
}

std::string Describe(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Numbers carry their value into the message, as in "number 1.5", since the fault is often the
  // value and not the kind.
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

// Where a value goes: the dotted field path, for messages.
struct Target {
  std::string path;
};

// Gives, for example, "json: cannot unmarshal number 1.5 into field server.port of type int64".
Status TypeError(const Json& v, const Target& t, std::string_view type) {
  return Status::Error("json: cannot unmarshal " + Describe(v) + " into field " + t.path + " of type " +
                           std::string(type),
                       core::ErrorKind::kInvalidArgument);
}

// A null value leaves every field unchanged.
Status ReadText(const Json& v, const Target& t, std::string* out) {
  if (v.is_null()) return Status();
  if (!v.is_string()) return TypeError(v, t, "string");
  *out = v.get<std::string>();
  return Status();
}

Status ReadBool(const Json& v, const Target& t, bool* out) {
  if (v.is_null()) return Status();
  if (!v.is_boolean()) return TypeError(v, t, "bool");
  *out = v.get<bool>();
  return Status();
}

Status ReadInt(const Json& v, const Target& t, int64_t* out) {
  if (v.is_null()) return Status();
  // The library reports unsigned numbers as integers too, and its parser stores non-negative ones
  // as unsigned. This branch therefore takes the negative numbers of a parsed file, and the next
  // one takes the rest.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Status();
  }
  // The bound is checked before the cast: 9223372036854775807 passes and 9223372036854775808
  // becomes a type error. Numbers written with a fraction or exponent, such as 1.0 or 1e3, are
  // floating point to the parser and are refused as well.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Status();
  }
  return TypeError(v, t, "int64");
}

Status ReadTextList(const Json& v, const Target& t, std::optional<std::vector<std::string>>* out) {
  // Unlike the scalar readers, null changes the field here: it clears the optional, which stays
  // distinct from an empty array.
  if (v.is_null()) {
    out->reset();
    return Status();
  }
  if (!v.is_array()) return TypeError(v, t, "[]string");
  std::vector<std::string> items;
  for (const Json& e : v) {
    // Starts empty for each element, so a null inside the array, which ReadText skips, is stored
    // as "". Collecting into items first leaves *out untouched if a later element has the wrong
    // type.
    std::string item;
    KELPO_RETURN_IF_ERROR(ReadText(e, t, &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Status();
}

Status ReadIntList(const Json& v, const Target& t, std::vector<int64_t>* out) {
  // This list is not optional, so null and [] give the same result, an empty vector.
  if (v.is_null()) {
    out->clear();
    return Status();
  }
  if (!v.is_array()) return TypeError(v, t, "[]int");
  std::vector<int64_t> items;
  for (const Json& e : v) {
    // A null element leaves this at 0, so [30, null] is read as 30, 0.
    int64_t item = 0;
    KELPO_RETURN_IF_ERROR(ReadInt(e, t, &item));
    items.push_back(item);
  }
  *out = std::move(items);
  return Status();
}

Status ReadTextMap(const Json& v, const Target& t, std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return Status();
  }
  if (!v.is_object()) return TypeError(v, t, "map[string]string");
  // An existing map is kept and added to, so two spellings of the same key, such as "http_headers"
  // and "HTTP_HEADERS", merge their entries. Entries read before a failing one stay in the map;
  // DecodeConfig drops the whole record in that case.
  if (!out->has_value()) out->emplace();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string value;
    KELPO_RETURN_IF_ERROR(ReadText(it.value(), t, &value));
    (**out)[it.key()] = std::move(value);
  }
  return Status();
}

using Setter = std::function<Status(const Json& value, const Target& target)>;
// The key is a view, so it must refer to text that outlives the table; the entries in ConfigFields
// use string literals.
struct Field {
  std::string_view key;
  Setter set;
};

// The returned setter keeps the raw pointer, so the field must neither move nor be destroyed while
// the setter is in use.
Setter Text(std::string* f) { return [f](const Json& v, const Target& t) { return ReadText(v, t, f); }; }
Setter Bool(bool* f) { return [f](const Json& v, const Target& t) { return ReadBool(v, t, f); }; }
Setter Int(int64_t* f) { return [f](const Json& v, const Target& t) { return ReadInt(v, t, f); }; }

// Reads one JSON object into the fields, in document order, so a later
// duplicate key wins.
Status ReadObject(const Json& v, const std::string& path, const std::vector<Field>& fields) {
  // Null for a section keeps the values it already had, and a document that is just null decodes
  // to an untouched Config.
  if (v.is_null()) return Status();
  if (!v.is_object()) {
    return Status::Error("json: cannot unmarshal " + Describe(v) + " into " +
                             (path.empty() ? std::string("the configuration object") : "field " + path + " of type object"),
                         core::ErrorKind::kInvalidArgument);
  }
  // Keys that differ only in case reach the same field one after the other: {"port": 1, "PORT": 2}
  // ends with 2. For a section spelled twice, the second pass overwrites just the keys it
  // contains.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    // Folding is tried only after the exact comparison has failed for the whole table, so an exact
    // name takes precedence over a folded one and ordinary files skip the extra work.
    if (match == nullptr) {
      const std::string folded = FoldKey(it.key());
      for (const Field& f : fields) {
        if (FoldKey(f.key) == folded) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown keys are ignored
    // Uses the table's spelling and not the document's, so an error under "Server" and "PORT" is
    // reported as server.port.
    const Target target{path.empty() ? std::string(match->key) : path + "." + std::string(match->key)};
    KELPO_RETURN_IF_ERROR(match->set(it.value(), target));
  }
  return Status();
}

// Turns a nested object into an ordinary setter. The field list is built when the section is met
// in the document, and the path received becomes the prefix for the keys inside it.
Setter Section(std::function<std::vector<Field>()> fields) {
  return [fields](const Json& v, const Target& t) { return ReadObject(v, t.path, fields()); };
}

// The setters capture section pointers by value, so they remain usable after this function
// returns, for as long as *c stays at the same address.
std::vector<Field> ConfigFields(Config* c) {
  AdminConfig* a = &c->admin;
  ServerConfig* s = &c->server;
  WebConfig* w = &c->web;
  DatabaseConfig* d = &c->database;
  PathsConfig* p = &c->paths;
  ACMEConfig* m = &c->acme;
  DNSConfig* dns = &c->dns;
  NotificationConfig* n = &c->notification;
  MetricsConfig* mx = &c->metrics;
  return {
      {"version", Int(&c->version)},
      {"setup_ready", Bool(&c->setup_ready)},
      {"admin", Section([a] {
         return std::vector<Field>{{"username", Text(&a->username)},
                                   {"email", Text(&a->email)},
                                   {"password_hash", Text(&a->password_hash)}};
       })},
      {"server", Section([s] {
         return std::vector<Field>{{"host", Text(&s->host)},
                                   {"port", Int(&s->port)},
                                   {"https_mode", Text(&s->https_mode)},
                                   {"tls_cert", Text(&s->tls_cert)},
                                   {"tls_key", Text(&s->tls_key)}};
       })},
      {"web", Section([w] {
         return std::vector<Field>{{"enabled", Bool(&w->enabled)},
                                   {"hostname", Text(&w->hostname)},
                                   {"public_ip", Text(&w->public_ip)},
                                   {"init_ready", Bool(&w->init_ready)}};
       })},
      {"database", Section([d] {
         return std::vector<Field>{{"driver", Text(&d->driver)},
                                   {"dsn", Text(&d->dsn)},
                                   {"max_open_conns", Int(&d->max_open_conns)},
                                   {"max_idle_conns", Int(&d->max_idle_conns)},
                                   {"conn_max_lifetime_mins", Int(&d->conn_max_lifetime_mins)}};
       })},
      {"paths", Section([p] {
         return std::vector<Field>{{"install", Text(&p->install)}, {"certificate", Text(&p->certificate)},
                                   {"config", Text(&p->config)},   {"data", Text(&p->data)},
                                   {"log", Text(&p->log)},         {"backup", Text(&p->backup)}};
       })},
      {"acme", Section([m] {
         return std::vector<Field>{
             {"ca", Text(&m->ca)},
             {"environment", Text(&m->environment)},
             {"account_email", Text(&m->account_email)},
             {"renewal_check_interval_days", Int(&m->renewal_check_interval_days)},
             {"renewal_near_expiry_days", Int(&m->renewal_near_expiry_days)},
             {"renewal_threshold_days", Int(&m->renewal_threshold_days)},
             {"renewal_urgent_threshold_days", Int(&m->renewal_urgent_threshold_days)},
             {"renewal_max_retries", Int(&m->renewal_max_retries)},
             {"renewal_retry_interval_mins", Int(&m->renewal_retry_interval_mins)},
             {"propagation_timeout_secs", Int(&m->propagation_timeout_secs)},
             {"propagation_polling_interval_secs", Int(&m->propagation_polling_interval_secs)},
             {"ari_enabled", Bool(&m->ari_enabled)},
             {"renewal_parallelism", Int(&m->renewal_parallelism)}};
       })},
      {"dns", Section([dns] {
         return std::vector<Field>{{"provider", Text(&dns->provider)},
                                   {"credential_ref", Text(&dns->credential_ref)},
                                   {"verification_state", Text(&dns->verification_state)}};
       })},
      {"notification", Section([n] {
         // Headers, recipients and retry intervals have lambdas of their own because null and
         // containers need handling that Text, Bool and Int do not give.
         return std::vector<Field>{
             {"http_enabled", Bool(&n->http_enabled)},
             {"smtp_enabled", Bool(&n->smtp_enabled)},
             {"provider", Text(&n->provider)},
             {"endpoint", Text(&n->endpoint)},
             {"http_path", Text(&n->http_path)},
             {"http_login_path", Text(&n->http_login_path)},
             {"http_auth_mode", Text(&n->http_auth_mode)},
             {"http_credential_ref", Text(&n->http_credential_ref)},
             {"http_headers", [n](const Json& v, const Target& t) { return ReadTextMap(v, t, &n->http_headers); }},
             {"event_mode", Text(&n->event_mode)},
             {"include_deployment_details", Bool(&n->include_deployment_details)},
             {"include_certificate_serial", Bool(&n->include_certificate_serial)},
             {"include_management_url", Bool(&n->include_management_url)},
             {"sender_name", Text(&n->sender_name)},
             {"sender_email", Text(&n->sender_email)},
             {"recipients", [n](const Json& v, const Target& t) { return ReadTextList(v, t, &n->recipients); }},
             {"timeout_secs", Int(&n->timeout_secs)},
             {"retry_count", Int(&n->retry_count)},
             {"retry_intervals_secs",
              [n](const Json& v, const Target& t) { return ReadIntList(v, t, &n->retry_intervals_secs); }},
             {"smtp_host", Text(&n->smtp_host)},
             {"smtp_port", Int(&n->smtp_port)},
             {"smtp_username", Text(&n->smtp_username)},
             {"smtp_credential_ref", Text(&n->smtp_credential_ref)},
             {"smtp_mode", Text(&n->smtp_mode)},
             {"smtp_allow_plaintext_auth", Bool(&n->smtp_allow_plaintext_auth)}};
       })},
      {"metrics", Section([mx] { return std::vector<Field>{{"token_ref", Text(&mx->token_ref)}}; })},
  };
}

// ---- encoding ----

Json ToJson(const Config& c) {
  const NotificationConfig& n = c.notification;
  // An unset optional is written as null and a set but empty one as {} or [], and the readers map
  // these back to the same states, so a save and reload keeps the difference.
  Json headers = Json(nullptr);
  if (n.http_headers.has_value()) {
    // Needed for the empty map: without it the loop would add nothing and the value would stay
    // null.
    headers = Json::object();
    for (const auto& [k, v] : *n.http_headers) headers[k] = v;  // std::map: already sorted
  }
  // Round brackets matter: with braces the library may take the argument as a one-element list and
  // nest the array once more.
  Json recipients = n.recipients.has_value() ? Json(*n.recipients) : Json(nullptr);
  // The library turns a braced list into an object when its elements are all pairs that start with
  // a string. The order written here is the order in the file, because Json is the
  // insertion-ordered type.
  Json out{
      {"version", c.version},
      {"setup_ready", c.setup_ready},
      {"admin", {{"username", c.admin.username}, {"email", c.admin.email}, {"password_hash", c.admin.password_hash}}},
      {"server",
       {{"host", c.server.host},
        {"port", c.server.port},
        {"https_mode", c.server.https_mode},
        {"tls_cert", c.server.tls_cert},
        {"tls_key", c.server.tls_key}}},
      {"web",
       {{"enabled", c.web.enabled},
        {"hostname", c.web.hostname},
        {"public_ip", c.web.public_ip},
        {"init_ready", c.web.init_ready}}},
      {"database",
       {{"driver", c.database.driver},
        {"dsn", c.database.dsn},
        {"max_open_conns", c.database.max_open_conns},
        {"max_idle_conns", c.database.max_idle_conns},
        {"conn_max_lifetime_mins", c.database.conn_max_lifetime_mins}}},
      {"paths",
       {{"install", c.paths.install},
        {"certificate", c.paths.certificate},
        {"config", c.paths.config},
        {"data", c.paths.data},
        {"log", c.paths.log},
        {"backup", c.paths.backup}}},
      {"acme",
       {{"ca", c.acme.ca},
        {"environment", c.acme.environment},
        {"account_email", c.acme.account_email},
        {"renewal_check_interval_days", c.acme.renewal_check_interval_days},
        {"renewal_near_expiry_days", c.acme.renewal_near_expiry_days},
        {"renewal_threshold_days", c.acme.renewal_threshold_days},
        {"renewal_urgent_threshold_days", c.acme.renewal_urgent_threshold_days},
        {"renewal_max_retries", c.acme.renewal_max_retries},
        {"renewal_retry_interval_mins", c.acme.renewal_retry_interval_mins},
        {"propagation_timeout_secs", c.acme.propagation_timeout_secs},
        {"propagation_polling_interval_secs", c.acme.propagation_polling_interval_secs},
        {"ari_enabled", c.acme.ari_enabled},
        {"renewal_parallelism", c.acme.renewal_parallelism}}},
      {"dns",
       {{"provider", c.dns.provider},
        {"credential_ref", c.dns.credential_ref},
        {"verification_state", c.dns.verification_state}}},
      {"notification",
       {{"http_enabled", n.http_enabled},
        {"smtp_enabled", n.smtp_enabled},
        {"provider", n.provider},
        {"endpoint", n.endpoint},
        {"http_path", n.http_path},
        {"http_login_path", n.http_login_path},
        {"http_auth_mode", n.http_auth_mode},
        {"http_credential_ref", n.http_credential_ref},
        {"http_headers", headers},
        {"event_mode", n.event_mode},
        {"include_deployment_details", n.include_deployment_details},
        {"include_certificate_serial", n.include_certificate_serial},
        {"include_management_url", n.include_management_url},
        {"sender_name", n.sender_name},
        {"sender_email", n.sender_email},
        {"recipients", recipients},
        {"timeout_secs", n.timeout_secs},
        {"retry_count", n.retry_count},
        {"retry_intervals_secs", Json(n.retry_intervals_secs)},
        {"smtp_host", n.smtp_host},
        {"smtp_port", n.smtp_port},
        {"smtp_username", n.smtp_username},
        {"smtp_credential_ref", n.smtp_credential_ref},
        {"smtp_mode", n.smtp_mode},
        {"smtp_allow_plaintext_auth", n.smtp_allow_plaintext_auth}}},
  };
  // Written only once set, so files without a metrics token stay as they were.
  if (!c.metrics.token_ref.empty()) out["metrics"] = {{"token_ref", c.metrics.token_ref}};
  return out;
}

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  // Holds the backslash, the u, four hex digits and the terminator, 7 bytes in all. Code points
  // above 0xFFFF would need a surrogate pair and must not be passed; the callers stop at 0x2029.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

// String escaping that keeps the file safe to embed in HTML and free of
// invalid UTF-8 (replaced by U+FFFD).
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // The loop header does not advance i, so every path through the body must do so or the loop
  // never ends.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Validate one multi-byte sequence.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Keeps the payload bits of the lead byte, and the loop below adds six bits for each
    // continuation byte. For C3 A9, n is 2 and cp starts at 3, then becomes (3 << 6) | 0x29 =
    // 0xE9. Stray continuation bytes and leads that cannot begin a valid sequence have n = 0.
    unsigned cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The length test comes before the loop reads ahead, so a sequence cut off at the end of the
    // text is rejected without reading past it.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by sequence length, kMin rejects overlong forms: E0 80 AF decodes to 0x2F, below the
    // 0x800 a three-byte sequence must reach. Surrogates such as ED A0 80 (0xD800) are refused
    // too.
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Steps over one byte, not n, so a valid character right after the damage is kept: E2 82
      // followed by "A" gives two replacements and then the A.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // These two separators are legal in JSON, but older JavaScript treats them as line ends
      // inside a string literal.
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendIndented(std::string& out, const Json& v, int depth) {
  // The caller has already written the indent before the opening bracket, so only members and the
  // closing bracket are padded here. At depth 1, members get 4 spaces and the closing bracket 2.
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    // Without this case an empty object would be spread over lines with a blank one between the
    // brackets.
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      AppendString(out, it.key());
      out += ": ";
      AppendIndented(out, it.value(), depth + 1);
    }
    out += "\n" + close_pad + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      AppendIndented(out, e, depth + 1);
    }
    out += "\n" + close_pad + "]";
  } else if (v.is_string()) {
    // Strings must not go through dump(), which by default throws on invalid UTF-8 and applies
    // different escaping.
    AppendString(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();  // numbers, booleans, null
  }
}

}  // namespace

// Starts from a plain Config, not from Default, and does not call Normalize, so keys absent from
// the text keep the struct's initial values until the caller fills them.
core::Result<Config> DecodeConfig(std::string_view text) {
  Json doc;
  try {
    // Throws on malformed or empty input and on text after the document. The reading that follows
    // checks types before it converts, and reports problems through Status.
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return core::JSONError(e);
  }
  Config cfg;
  // The setters point into cfg, so it has to be declared first and stay in place until the walk
  // ends. On an error the partly filled record is discarded.
  KELPO_RETURN_IF_ERROR(ReadObject(doc, "", ConfigFields(&cfg)));
  return cfg;
}

core::Result<std::string> EncodeConfig(const Config& cfg) {
  std::string out;
  AppendIndented(out, ToJson(cfg), 0);
  // The writer does not end its output with a line break, so the final newline is added once here.
  out += '\n';
  return out;
}

}  // namespace kelpo::config
