// The save-file loader on arbitrary text: parsed as the GUI's load parses it and, when it parses,
// checked and loaded into a population. Whatever the text (UTF-8 or 8-bit), the load either replaces
// the population with bands whose names are unique and blank-free, each address held in the address
// map by the first band that has it, or refuses with a reason and leaves the population as it was.
//
// Inputs that do not begin with a declaration get the version element put in front half of the
// time, so that most of them reach the band reader.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "eco_system.h"
#include "save_file.h"

namespace {

struct World {
  std::shared_ptr<KeloEcoSystem> eco = std::make_shared<KeloEcoSystem>(nullptr);
  World() { eco->add_kelo("keep"); }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0 || size > 16384) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0)
    text =
        "<?xml version=\"1.0\" ?><Version_Info><bandforge_version>0.3.0</bandforge_version></Version_Info>" +
        text;

  const std::vector<std::string> before = world.eco->band_names();
  TiXmlDocument document;
  std::string reason;
  const bool loaded = parse_save_text(text, document, reason) && world.eco->load_xml(document, reason);
  const std::vector<std::string> after = world.eco->band_names();
  if (!loaded) {
    check(!reason.empty());
    check(after == before);
    return 0;
  }
  {
    std::set<std::string> names;
    std::set<BandAddress> addresses;
    SharedLock lock(world.eco->population_lock);
    SharedLock address_lock(world.eco->address_lock);
    check(world.eco->bands.size() == world.eco->bands_by_name.size());
    for (const auto& band : world.eco->bands) {
      const std::string name = band->name();
      check(!name.empty() && name.find(' ') == std::string::npos);
      check(names.insert(name).second);
      const auto held = world.eco->bands_by_address.find(band->address());
      check(held != world.eco->bands_by_address.end());
      if (addresses.insert(band->address()).second) check(held->second == band);
      check(band->provision_count() <= kProvisionSlots);
    }
    check(world.eco->bands_by_address.size() == addresses.size());
  }
  // Keep a band around so that later refusals are checked against a population that has one.
  if (world.eco->band_count() == 0) world.eco->add_kelo("keep");
  return 0;
}
