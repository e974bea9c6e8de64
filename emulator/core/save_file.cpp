// Saving and loading the whole population as one XML file (format "0.3.0"):
//
//   <?xml version="1.0" ?>
//   <Version_Info><bandforge_version>0.3.0</bandforge_version></Version_Info>
//   <band name> Ble_Address/addr, Kelo_Data/kn ka rssi, [Provisioned_Keas/p<i>:<kea>],
//               [Signature_Key_Pairs/s<n>: kea_id key_id key_type [partner_id] [totp_key] [guarded]],
//               [Partner_Keys/p<n>: partner_id key_id] </band name>
//
// Byte strings are decimal numbers separated by single blanks. A band or client name that cannot
// be an element name is written under a stand-in element ("kelo", or "p<i>:") whose attribute
// ("name", or "kea") holds the name's bytes as decimal text; files without such attributes read
// as before. "guarded" is written only for guarded keys; absent means not guarded. Files are
// written as UTF-8; one in an 8-bit encoding is read as Latin-1.
//
// Two bands of one address (a file saved after an address collision) both load; the first keeps
// the address, and the window is told which band cannot be reached by it.
//
// The file holds every band's root keys in the clear, so it is written owner-only, through a
// temporary file renamed into place; no key text is ever logged. A load checks the whole file
// before it touches the population: a file that cannot be loaded changes nothing.
#include "save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "eco_system.h"
#include "emu_log.h"
#include "kelo.h"
#include "tsl_hash.h"
#include "tsl_random.h"

namespace {

constexpr const char* kFormatVersion = "0.3.0";
constexpr const char* kLoadFailed = "Load failed, could not load xml file";
constexpr std::size_t kMaxFileSize = 64u << 20;
constexpr std::size_t kMaxRegistrations = 400;
constexpr std::size_t kTotpStored = 23;  // length byte, then up to 22 secret bytes
constexpr int32_t kMaxKeyType = 6;

bool is_name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Whether the parser reads `text` back unchanged as (the rest of) an element name.
bool is_name_tail(const std::string& text) {
  for (unsigned char c : text)
    if (!is_name_char(c)) return false;
  return true;
}
bool is_element_name(const std::string& text) {
  return !text.empty() && is_name_start(static_cast<unsigned char>(text[0])) && is_name_tail(text);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A whole decimal integer in [low, high], blanks around it allowed, nothing else.
bool parse_int(const std::string& text, long low, long high, long& value) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const std::size_t digits_at = i;
  long magnitude = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > 1000000) return false;
    ++i;
  }
  if (i == digits_at) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i != text.size()) return false;
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

// Exactly n blank-separated numbers 0 to 255.
bool decimal_text_to_bytes(const std::string& text, uint8_t* buffer, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    long value = 0;
    if (count == n || !parse_int(text.substr(start, i - start), 0, 255, value)) return false;
    buffer[count++] = static_cast<uint8_t>(value);
  }
  return count == n;
}

void add_text_child(TiXmlElement* parent, const char* name, const std::string& text) {
  auto* child = new TiXmlElement(name);
  child->LinkEndChild(new TiXmlText(text));
  parent->LinkEndChild(child);
}

// Reading: each step records why it refused.
class Reader {
 public:
  explicit Reader(std::string& reason) : reason_(reason) {}

  bool fail(const std::string& why) {
    if (reason_.empty()) reason_ = why;
    return false;
  }
  const TiXmlElement* child(const TiXmlElement& parent, const char* name, const std::string& where) {
    const TiXmlElement* found = parent.FirstChildElement(name);
    if (found == nullptr) fail(where + " has no " + name);
    return found;
  }
  bool text(const TiXmlElement* element, const std::string& what, std::string& out) {
    if (element == nullptr) return false;
    const char* value = element->GetText();
    if (value == nullptr) return fail(what + " is empty");
    out = value;
    return true;
  }
  bool bytes(const TiXmlElement* element, const std::string& what, uint8_t* out, std::size_t n) {
    std::string value;
    if (!text(element, what, value)) return false;
    if (!decimal_text_to_bytes(value, out, n)) return fail(what + " is not " + std::to_string(n) + " bytes");
    return true;
  }
  bool number(const TiXmlElement* element, const std::string& what, long low, long high, long& out) {
    std::string value;
    if (!text(element, what, value)) return false;
    if (!parse_int(value, low, high, out))
      return fail(what + " is not a number from " + std::to_string(low) + " to " + std::to_string(high));
    return true;
  }
  // A partner id: the first 8 bytes of a digest as decimal text, kept in the form the band
  // looks it up by.
  bool partner_id(const TiXmlElement* element, const std::string& what, std::string& out) {
    uint8_t id[8];
    if (!bytes(element, what + " partner_id", id, sizeof id)) return false;
    out = key_bytes_to_text(id, sizeof id);
    return true;
  }
  // A name held in an attribute as decimal bytes.
  bool name_attribute(const TiXmlElement& element, const char* attribute, const std::string& what,
                      std::string& out) {
    const char* value = element.Attribute(attribute);
    if (value == nullptr) return false;
    std::string text(value);
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!is_blank(text[i]) && (i == 0 || is_blank(text[i - 1]))) ++count;
    std::string decoded(count, '\0');
    if (!decimal_text_to_bytes(text, reinterpret_cast<uint8_t*>(decoded.data()), count))
      return fail(what + " name is not decimal bytes");
    out = std::move(decoded);
    return true;
  }

 private:
  std::string& reason_;
};

// Well-formed UTF-8 (the security library's check, shared with kapi's JSON input).
bool is_utf8(const std::string& text) {
  return tsl_utf8_prefix(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == text.size();
}

// The encoding named by a leading XML declaration, or empty.
std::string declared_encoding(const std::string& text) {
  std::size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (text.compare(at, 5, "<?xml") != 0) return {};
  const std::size_t end = text.find("?>", at);
  if (end == std::string::npos) return {};
  std::size_t i = text.find("encoding", at);
  if (i == std::string::npos || i > end) return {};
  i += 8;
  while (i < end && is_blank(text[i])) ++i;
  if (i == end || text[i] != '=') return {};
  ++i;
  while (i < end && is_blank(text[i])) ++i;
  if (i == end || (text[i] != '"' && text[i] != '\'')) return {};
  const std::size_t close = text.find(text[i], i + 1);
  if (close == std::string::npos || close > end) return {};
  return text.substr(i + 1, close - i - 1);
}

bool names_utf8(const std::string& encoding) {
  std::string lower;
  for (char c : encoding) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "utf-8" || lower == "utf8";
}

// A file in a legacy 8-bit encoding (a hand-edited or migrated one) is read as Latin-1: every byte
// is the code point of its value, so nothing is lost and names reach the window as they looked.
std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool write_private_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());  // owner read and write only
  if (fd < 0) return false;
  bool written = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  std::size_t done = 0;
  while (written && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  written = written && fsync(fd) == 0;
  written = (close(fd) == 0) && written;
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace

// ---- writing ----

void Kelo::save_to_xml(TiXmlDocument& document) {
  auto lock = lock_band();
  const std::string band = name();
  auto* element = new TiXmlElement(is_element_name(band) ? band : std::string("kelo"));
  if (!is_element_name(band))
    element->SetAttribute("name",
                          key_bytes_to_text(reinterpret_cast<const uint8_t*>(band.data()), band.size()));

  auto* address = new TiXmlElement("Ble_Address");
  add_text_child(address, "addr", key_bytes_to_text(address_.data(), address_.size()));
  element->LinkEndChild(address);

  auto* data = new TiXmlElement("Kelo_Data");
  add_text_child(data, "kn", key_bytes_to_text(keys.state.master_key, 16));
  add_text_child(data, "ka", key_bytes_to_text(keys.state.client_key_root, 16));
  add_text_child(data, "rssi", std::to_string(static_cast<int>(rssi.load())));
  element->LinkEndChild(data);

  std::lock_guard<std::mutex> slots(provision_mutex);
  const uint32_t count = keys.provisioned_kea_count;
  if (count > 0) {
    auto* keas = new TiXmlElement("Provisioned_Keas");
    for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kProvisionSlots); ++i) {
      const std::string& kea = kea_names[i];
      const std::string tag = "p" + std::to_string(i + 1) + ":";
      auto* provision = new TiXmlElement(is_name_tail(kea) ? tag + kea : tag);
      if (!is_name_tail(kea))
        provision->SetAttribute("kea",
                                key_bytes_to_text(reinterpret_cast<const uint8_t*>(kea.data()), kea.size()));
      provision->LinkEndChild(new TiXmlText(key_bytes_to_text(keys.provisioned_keas[i], 16)));
      keas->LinkEndChild(provision);
    }
    element->LinkEndChild(keas);
  }

  if (!key_registrations.empty()) {
    auto* pairs = new TiXmlElement("Signature_Key_Pairs");
    int n = 0;
    for (const auto& entry : key_registrations) {
      const key_registration_emu& registration = entry.second;
      auto* item = new TiXmlElement("s" + std::to_string(++n));
      add_text_child(item, "kea_id", key_bytes_to_text(registration.kea_id, 16));
      add_text_child(item, "key_id", key_bytes_to_text(registration.key_id, 16));
      add_text_child(item, "key_type", std::to_string(registration.key_type));
      if (registration.key_type == 1) add_text_child(item, "partner_id", registration.partner_id);
      if (registration.key_type == 5)
        add_text_child(item, "totp_key", key_bytes_to_text(registration.totp_key, kTotpStored));
      if (registration.guarded != 0) add_text_child(item, "guarded", "1");
      pairs->LinkEndChild(item);
    }
    element->LinkEndChild(pairs);
  }

  if (!partner_keys.empty()) {
    auto* partners = new TiXmlElement("Partner_Keys");
    int n = 0;
    for (const auto& [partner_id, key_id] : partner_keys) {
      auto* item = new TiXmlElement("p" + std::to_string(++n));
      add_text_child(item, "partner_id", partner_id);
      add_text_child(item, "key_id", key_bytes_to_text(key_id.data(), key_id.size()));
      partners->LinkEndChild(item);
    }
    element->LinkEndChild(partners);
  }
  document.LinkEndChild(element);
}

void KeloEcoSystem::build_xml(TiXmlDocument& document) {
  document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  auto* version = new TiXmlElement("Version_Info");
  add_text_child(version, "bandforge_version", kFormatVersion);
  document.LinkEndChild(version);
  SharedLock lock(population_lock);
  for (const auto& entry : bands_by_name) entry.second->save_to_xml(document);
}

void KeloEcoSystem::save(const char* path) {
  if (path == nullptr || *path == '\0') {
    log_to_gui("Save error");
    return;
  }
  TiXmlDocument document;
  build_xml(document);
  TiXmlPrinter printer;
  document.Accept(&printer);
  std::string text = printer.Str();
  const bool saved = write_private_file(path, text);
  tsl_secure_zero(text.data(), text.size());
  if (!saved)
    EMU_LOG_ERROR(std::string("could not write the save file ") + path + ": " + std::strerror(errno));
  log_to_gui(saved ? "Save complete" : "Save error");
}

// ---- reading ----

std::shared_ptr<Kelo> Kelo::load_from_xml(const TiXmlElement& element, KeloEcoSystem* population,
                                          std::string& reason) {
  Reader read(reason);
  std::string band_name;
  if (!read.name_attribute(element, "name", "band", band_name)) {
    if (!reason.empty()) return nullptr;
    band_name = element.ValueStr();
  }
  const std::string where = "band " + band_name;
  if (band_name.empty() || band_name.find(' ') != std::string::npos) {
    read.fail("band name '" + band_name + "' is empty or has a blank");
    return nullptr;
  }

  auto band = std::make_shared<Kelo>(band_name, Kelo::clock_seed());
  band->set_population(population);

  const TiXmlElement* address = read.child(element, "Ble_Address", where);
  if (address == nullptr) return nullptr;
  if (!read.bytes(address->FirstChildElement(), where + " address", band->address_.data(),
                  band->address_.size())) {
    read.fail(where + " address is missing");
    return nullptr;
  }

  const TiXmlElement* data = read.child(element, "Kelo_Data", where);
  if (data == nullptr) return nullptr;
  const TiXmlElement* kn = data->FirstChildElement();
  const TiXmlElement* ka = kn ? kn->NextSiblingElement() : nullptr;
  const TiXmlElement* strength = ka ? ka->NextSiblingElement() : nullptr;
  long rssi_value = 0;
  if (strength == nullptr) {
    read.fail(where + " Kelo_Data needs kn, ka and rssi");
    return nullptr;
  }
  if (!read.bytes(kn, where + " kn", band->keys.state.master_key, 16) ||
      !read.bytes(ka, where + " ka", band->keys.state.client_key_root, 16) ||
      !read.number(strength, where + " rssi", -128, 127, rssi_value))
    return nullptr;
  band->keys.state.keys_locked = 0;
  band->set_rssi(static_cast<int8_t>(rssi_value));

  if (const TiXmlElement* keas = element.FirstChildElement("Provisioned_Keas")) {
    for (const TiXmlElement* p = keas->FirstChildElement(); p != nullptr; p = p->NextSiblingElement()) {
      std::string kea;
      if (!read.name_attribute(*p, "kea", where + " client", kea)) {
        if (!reason.empty()) return nullptr;
        if (p->ValueStr().size() < 3) {
          read.fail(where + " provision '" + p->ValueStr() + "' has no client name");
          return nullptr;
        }
        kea = p->ValueStr().substr(3);
      }
      uint8_t id[16];
      if (!read.bytes(p, where + " provision id", id, sizeof id)) return nullptr;
      if (tsl_compare(id, tsl_zero_block, 16) == 0) {
        read.fail(where + " provision id is zero");
        return nullptr;
      }
      if (!band->add_provision(id, kea)) {
        read.fail(where + " has more than 5 provisions");
        return nullptr;
      }
    }
  }

  if (const TiXmlElement* pairs = element.FirstChildElement("Signature_Key_Pairs")) {
    for (const TiXmlElement* s = pairs->FirstChildElement(); s != nullptr; s = s->NextSiblingElement()) {
      const std::string what = where + " key " + s->ValueStr();
      key_registration_emu registration;
      long type = 0;
      if (!read.bytes(read.child(*s, "kea_id", what), what + " kea_id", registration.kea_id, 16) ||
          !read.bytes(read.child(*s, "key_id", what), what + " key_id", registration.key_id, 16) ||
          !read.number(read.child(*s, "key_type", what), what + " key_type", 0, kMaxKeyType, type))
        return nullptr;
      registration.key_type = static_cast<int32_t>(type);
      if (type == 1 && !read.partner_id(read.child(*s, "partner_id", what), what, registration.partner_id))
        return nullptr;
      if (type == 5) {
        if (!read.bytes(read.child(*s, "totp_key", what), what + " totp_key", registration.totp_key,
                        kTotpStored))
          return nullptr;
        if (registration.totp_key[0] > kTotpStored - 1) {
          read.fail(what + " totp_key length is above 22");
          return nullptr;
        }
        registration.totp_key_length = registration.totp_key[0];
      }
      if (const TiXmlElement* guarded = s->FirstChildElement("guarded")) {
        long flag = 0;
        if (!read.number(guarded, what + " guarded", 0, 1, flag)) return nullptr;
        registration.guarded = static_cast<uint8_t>(flag);
      }
      if (band->key_registrations.size() >= kMaxRegistrations) {
        read.fail(where + " has more than 400 keys");
        return nullptr;
      }
      band->add_key_registration(std::move(registration), true);
    }
  }

  if (const TiXmlElement* partners = element.FirstChildElement("Partner_Keys")) {
    for (const TiXmlElement* p = partners->FirstChildElement(); p != nullptr; p = p->NextSiblingElement()) {
      const std::string what = where + " partner " + p->ValueStr();
      std::string partner_id;
      std::array<uint8_t, 16> key_id{};
      if (!read.partner_id(read.child(*p, "partner_id", what), what, partner_id) ||
          !read.bytes(read.child(*p, "key_id", what), what + " key_id", key_id.data(), key_id.size()))
        return nullptr;
      band->partner_keys.emplace(partner_id, key_id);
    }
  }

  if (!band->start(true)) {
    read.fail(where + " cannot start: the random source failed");
    return nullptr;
  }
  return band;
}

bool KeloEcoSystem::load_xml(const TiXmlDocument& document, std::string& reason) {
  reason.clear();
  const TiXmlElement* first = document.FirstChildElement();
  if (first == nullptr || first->ValueStr() != "Version_Info") {
    reason = "the file does not begin with Version_Info";
    return false;
  }

  // Every band first, outside the locks: nothing changes until the whole file checked out.
  struct Loaded {
    std::shared_ptr<Kelo> band;
    std::string old_name;
    std::size_t shadowed_by;  // index of the earlier band of the same address, or npos
  };
  std::vector<Loaded> loaded;
  std::set<std::string> names;
  std::map<BandAddress, std::size_t> addresses;
  int counter = 0;
  for (const TiXmlElement* element = first->NextSiblingElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    std::shared_ptr<Kelo> band = Kelo::load_from_xml(*element, this, reason);
    if (!band) {
      if (reason.empty()) reason = "band " + element->ValueStr() + " could not be read";
      return false;
    }
    Loaded entry{band, band->name(), std::string::npos};
    // A file saved after an address collision: the band loads, the first one keeps the address.
    const auto holder = addresses.emplace(band->address(), loaded.size());
    if (!holder.second) entry.shadowed_by = holder.first->second;
    if (!names.insert(entry.old_name).second) {
      std::string free_name;
      do {
        free_name = "kelo" + std::to_string(counter++);
      } while (names.count(free_name) != 0);
      names.insert(free_name);
      band->set_name(free_name);
    }
    loaded.push_back(std::move(entry));
  }

  std::vector<std::shared_ptr<Kelo>> dropped;
  {
    ExclusiveLock lock(population_lock);
    ExclusiveLock address_guard(address_lock);
    for (const auto& entry : bands_by_name) entry.second->disconnect(false);
    dropped = std::move(bands);  // released after the locks: their last gobs need no lock
    bands.clear();
    bands_by_name.clear();
    bands_by_address.clear();
    for (const Loaded& entry : loaded) {
      bands_by_address.emplace(entry.band->address(), entry.band);
      bands_by_name.emplace(entry.band->name(), entry.band);
      bands.push_back(entry.band);
    }
  }
  dropped.clear();
  for (const Loaded& entry : loaded) {
    const std::string current = entry.band->name();
    if (kelo_added_callback) kelo_added_callback(current, entry.band->get_rssi());
    if (current != entry.old_name) {
      const std::string text =
          entry.old_name + " was renamed to " + current + ", as its name was a duplicate";
      log_to_gui(text);
      EMU_LOG_INFO(text);
    }
    if (entry.shadowed_by != std::string::npos) {
      const BandAddress a = entry.band->address();
      const std::string text = "Warning: " + current + " has the address " + bytes_to_hex_text(a.data(), a.size()) +
                               "of " + loaded[entry.shadowed_by].band->name() +
                               " and cannot be reached by its address";
      log_to_gui(text);
      EMU_LOG_WARNING(text);
    }
  }
  log_to_gui("Load complete");
  return true;
}

void KeloEcoSystem::load(const char* path) {
  std::string refusal;
  load(path, refusal);
}

bool KeloEcoSystem::load(const char* path, std::string& refusal) {
  auto refuse = [this, &refusal](const std::string& why) {
    refusal = std::string(kLoadFailed) + ": " + why;
    log_to_gui(refusal);
    EMU_LOG_WARNING(refusal);
    return false;
  };
  refusal.clear();
  if (path == nullptr) return refuse("no file given");
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(std::string("cannot open ") + path);
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) return refuse("the file is too large");
  }
  if (in.bad()) return refuse(std::string("cannot read ") + path);
  TiXmlDocument document;
  std::string reason;
  const bool parsed = parse_save_text(text, document, reason);
  tsl_secure_zero(text.data(), text.size());
  if (!parsed || !load_xml(document, reason)) return refuse(reason);
  return true;
}

bool parse_save_text(const std::string& text, TiXmlDocument& document, std::string& reason) {
  if (text.find('\0') != std::string::npos) {
    reason = "the file holds a zero byte";
    return false;
  }
  // The parser runs in UTF-8 mode only on well-formed UTF-8: it skips a multi-byte sequence by its
  // lead byte, past the end of a cut one. Anything else is an 8-bit file and is converted first.
  const std::string declared = declared_encoding(text);
  const bool latin1 = (!declared.empty() && !names_utf8(declared)) || !is_utf8(text);
  // Zero bytes behind the end keep any look-ahead of the parser inside this buffer.
  std::string padded = latin1 ? latin1_to_utf8(text) : text;
  padded.append(16, '\0');
  document.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  tsl_secure_zero(padded.data(), padded.size());
  if (document.Error()) {
    reason = std::string(document.ErrorDesc()) + " at row " + std::to_string(document.ErrorRow()) +
             ", column " + std::to_string(document.ErrorCol());
    return false;
  }
  return true;
}
