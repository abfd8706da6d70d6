/*
 * Builds random passwords and passphrases from fixed character classes and a fixed word list, with
 * every choice made through random_below. A password takes one character from each chosen class,
 * fills up from all of them together and is then shuffled; a passphrase joins independently drawn
 * words. Both functions check their limits before reserving memory, because the later arithmetic
 * and the buffer sizes depend on those limits.
 */
#include "credentials/generator.hpp"

#include <string>
#include <utility>
#include <vector>

#include "credentials/vault_crypto.hpp"

namespace qv::credentials {

namespace {

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!@#$%^&*()-_=+[]{};:,.?";
// Only letters and digits are affected, as none of these marks is in kSymbols. Lower and upper
// case shrink from 26 to 24 each and digits from 10 to 8, so the full pool goes from 85 characters
// to 79 and no class becomes empty.
constexpr std::string_view kAmbiguous = "\"'01IOlo`|";

std::string without_ambiguous(std::string_view cls) {
  std::string out;
  for (char c : cls) {
    if (kAmbiguous.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// The pool must not be empty, as there would be no index to draw.
char draw(std::string_view pool) {
  return pool[random_below(static_cast<uint32_t>(pool.size()))];
}

}  // namespace

// Two rules bind this list: a word starts with a lower-case ASCII letter, which capitalising
// relies on, and has at most 8 letters, which the reserve in generate_passphrase relies on. A word
// entered twice would be drawn twice as often. With 274 words each draw adds about 8.1 bits, so
// six words give about 48.
const std::vector<std::string_view>& passphrase_words() {
  static const std::vector<std::string_view> words{
      "amber",    "anchor",  "apple",   "arbor",   "arrow",   "aspen",    "atlas",    "autumn",
      "bacon",    "badge",   "bamboo",  "banjo",   "barley",  "basin",    "beacon",   "beetle",
      "birch",    "bishop",  "bison",   "blossom", "bolt",    "bonsai",   "border",   "bottle",
      "boulder",  "branch",  "brass",   "bridge",  "bronze",  "brook",    "bucket",   "buffalo",
      "bundle",   "butter",  "cabin",   "cactus",  "camera",  "candle",   "canoe",    "canyon",
      "carbon",   "cargo",   "carrot",  "castle",  "cedar",   "cellar",   "cement",   "cherry",
      "chimney",  "cinder",  "circle",  "citrus",  "clover",  "cobalt",   "cocoa",    "comet",
      "compass",  "copper",  "coral",   "cotton",  "cougar",  "crater",   "crayon",   "creek",
      "crimson",  "crystal", "cypress", "dagger",  "dahlia",  "daisy",    "dapple",   "dawn",
      "delta",    "denim",   "desert",  "diamond", "dolphin", "domino",   "donkey",   "dragon",
      "dune",     "eagle",   "ember",   "emerald", "engine",  "ermine",   "falcon",   "fathom",
      "feather",  "fennel",  "fern",    "fiddle",  "filter",  "flint",    "forest",   "fossil",
      "fountain", "fox",     "gadget",  "galaxy",  "garden",  "garnet",   "gecko",    "geyser",
      "ginger",   "glacier", "granite", "gravel",  "grotto",  "guitar",   "gully",    "hammer",
      "harbor",   "harvest", "hazel",   "heather", "hedge",   "helium",   "hollow",   "honey",
      "hornet",   "hunter",  "indigo",  "iris",    "ivory",   "jacket",   "jasmine",  "jasper",
      "jetty",    "jigsaw",  "jungle",  "juniper", "kayak",   "kernel",   "kettle",   "keystone",
      "lagoon",   "lancer",  "lantern", "lattice", "laurel",  "lemon",    "lichen",   "lilac",
      "linen",    "lobster", "locket",  "lotus",   "lumber",  "lunar",    "magnet",   "mahogany",
      "mallet",   "mango",   "maple",   "marble",  "marina",  "meadow",   "melon",    "meteor",
      "mineral",  "mint",    "mirror",  "monsoon", "mosaic",  "moss",     "mulberry", "nectar",
      "needle",   "nickel",  "nimbus",  "noble",   "nomad",   "nutmeg",   "oasis",    "obsidian",
      "ocean",    "onyx",    "opal",    "orchard", "orchid",  "osprey",   "otter",    "oxide",
      "paddle",   "palace",  "pampas",  "papaya",  "parcel",  "pasture",  "pebble",   "pelican",
      "pepper",   "petal",   "pewter",  "pigeon",  "pillar",  "pine",     "piston",   "plateau",
      "plum",     "pollen",  "poppy",   "portal",  "prairie", "prism",    "pueblo",   "quarry",
      "quartz",   "quiver",  "radish",  "rafter",  "rapid",   "raven",    "reef",     "relay",
      "rhubarb",  "ribbon",  "ridge",   "rimrock", "river",   "rocket",   "rosemary", "rubble",
      "ruby",     "rudder",  "saffron", "sage",    "salmon",  "sandbar",  "sapphire", "satchel",
      "scarlet",  "sequoia", "shadow",  "shale",   "shelter", "sierra",   "signal",   "silver",
      "sitka",    "slate",   "sleet",   "socket",  "sorrel",  "spruce",   "stellar",  "stone",
      "summit",   "sunset",  "syrup",   "tabby",   "talon",   "tamarind", "tandem",   "tapestry",
      "teak",     "tempo",   "thicket", "thistle", "thunder", "timber",   "topaz",    "torrent",
      "tulip",    "tundra",  "turbine", "umber",   "vanilla", "velvet",   "vessel",   "violet",
      "walnut",   "willow"};
  return words;
}

Result<SecretString> generate_password(const PasswordOptions& o) {
  std::vector<std::string> classes;
  for (auto [enabled, cls] : {std::pair{o.lowercase, kLower}, std::pair{o.uppercase, kUpper},
                              std::pair{o.digits, kDigits}, std::pair{o.symbols, kSymbols}}) {
    if (enabled) classes.push_back(o.avoid_ambiguous ? without_ambiguous(cls) : std::string(cls));
  }
  if (classes.empty()) return fail("at least one character class must be enabled");
  // Each class needs a place of its own: four classes need a length of at least 4. Together with
  // the check above this also means the length is at least 1, so `size() - 1` in the shuffle
  // cannot wrap.
  if (o.length < classes.size()) {
    return fail("length {} is too short to include all {} selected character classes", o.length,
                classes.size());
  }
  if (o.length > kMaxPasswordLength) {
    return fail("length {} is too long; at most {} characters", o.length, kMaxPasswordLength);
  }

  std::string password;
  // Reserved in full after the upper bound is checked, so the string does not reallocate as it
  // grows and leave parts of the password in freed memory.
  password.reserve(o.length);
  std::string pool;
  // With lower case and digits at length 6, this gives one letter and one digit, and the other
  // four come from the joint pool of 36. In that pool a larger class is drawn more often.
  for (const auto& cls : classes) {
    password += draw(cls);
    pool += cls;
  }
  while (password.size() < o.length) password += draw(pool);
  // A Fisher-Yates shuffle. Without it the first characters would reveal their class, lower case
  // first, then upper case. `i + 1` lets a character stay where it is, which an even shuffle
  // needs.
  for (size_t i = password.size() - 1; i > 0; --i) {
    size_t j = random_below(static_cast<uint32_t>(i + 1));
    std::swap(password[i], password[j]);
  }
  return SecretString(std::move(password));
}

Result<SecretString> generate_passphrase(uint64_t words, std::string_view separator, bool capitalize) {
  if (words == 0) return fail("passphrase must contain at least one word");
  if (words > kMaxPassphraseWords) return fail("passphrase may have at most {} words", kMaxPassphraseWords);
  if (separator.size() > kMaxSeparatorBytes)
    return fail("separator may be at most {} bytes", kMaxSeparatorBytes);
  const auto& list = passphrase_words();
  std::string out;
  // Room for 8 letters and a separator per word: four words joined by `-` reserve 36 bytes and use
  // at most 35. With the limits above the product is at most 64 * 24 = 1536, so it cannot
  // overflow.
  out.reserve(words * (8 + separator.size()));  // no reallocation leaves a copy behind
  for (uint64_t i = 0; i < words; ++i) {
    if (i > 0) out += separator;
    std::string word(list[random_below(static_cast<uint32_t>(list.size()))]);
    // Plain ASCII arithmetic, right only for a first letter from a to z.
    if (capitalize) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    out += word;
    // The temporary copy is cleared on each turn, so the chosen words remain only in `out`.
    wipe_string(word);
  }
  return SecretString(std::move(out));
}

}  // namespace qv::credentials
