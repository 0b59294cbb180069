/*
 * Turns the TOML text of the agents file into agent entries and host gateways, or into one error
 * that carries a line number. Parsing stops at the first problem, so a caller gets a whole result
 * or none. Machines are read first, into a map by name, because each agent is then resolved
 * against that map. A small reader does the typed lookups and keeps an absent key (an empty
 * optional) apart from a key of the wrong kind (an error); the defaults are filled in only
 * afterwards.
 */
#include "agents/agents_file.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <toml++/toml.h>

#include "base/unicode.hpp"
#include "chat/names.hpp"

namespace palaverly::agents {
namespace {

// Names that mean something else in the room: its notices, the shared room, the direct rooms'
// prefix, and the name of a page that gave none.
constexpr std::string_view kReservedNames[] = {"system", "group", "dm", "anon"};

// Checked before any value is read, so a setting added to Reader::machine must be listed here too,
// along with its "_env" twin if it goes through textOrVariable.
constexpr std::string_view kMachineKeys[] = {"host",          "host_env",          "gateway_url",
                                             "gateway_url_env", "gateway_token",   "gateway_token_env"};
// Of an agent's settings only the model has an "_env" form; an "_env" twin of another key is
// refused as unknown.
constexpr std::string_view kAgentKeys[] = {"name",   "key",              "id",            "machine",
                                           "model",  "model_env",        "stream",        "context_messages",
                                           "context_bytes", "instructions"};

struct Machine {
  std::string host;
  // Empty when the machine gives no URL or an empty one; a token alone makes no gateway.
  std::optional<GatewayConfig> gateway;
};

// Reads one file, failing at the first problem with the line it is on.
class Reader {
 public:
  Reader(std::string_view sourceName, const AgentDefaults& defaults, const VariableLookup& variable)
      : sourceName_(sourceName), defaults_(defaults), variable_(variable) {}

  base::Error at(const toml::node& node, std::string_view reason) const {
    return base::failure(std::string(sourceName_) + " line " + std::to_string(node.source().begin.line) + ": " +
                         std::string(reason));
  }

  // The error points at the value of the unknown key, so its line is where that value begins.
  base::Result<void> onlyKeys(const toml::table& table, std::span<const std::string_view> known,
                              std::string_view what) const {
    for (auto&& [key, value] : table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        return at(value, "unknown key \"" + std::string(key.str()) + "\" in " + std::string(what));
      }
    }
    return {};
  }

  // A text, or nullopt when the key is absent.
  base::Result<std::optional<std::string>> text(const toml::table& table, std::string_view key) const {
    const toml::node* node = table.get(key);
    if (!node) return std::optional<std::string>();
    if (!node->is_string()) return at(*node, "\"" + std::string(key) + "\" must be a string");
    return std::optional<std::string>(node->value<std::string>().value_or(""));
  }

  // `key`, or the variable that `key`_env names when that is set: a deployment's settings then
  // stay in its environment, secrets among them.
  base::Result<std::optional<std::string>> textOrVariable(const toml::table& table, std::string_view key) const {
    // The "_env" key is read first, so one of the wrong kind fails even when the plain key is
    // fine. If the variable has no value, the plain key is the fallback: with both gateway_url_env
    // and gateway_url given, the second counts only while the variable is unset.
    auto named = text(table, std::string(key) + "_env");
    if (!named) return std::move(named).error();
    if (*named) {
      if (auto value = variable_(**named)) return value;
    }
    return text(table, key);
  }

  base::Result<std::optional<std::size_t>> count(const toml::table& table, std::string_view key) const {
    const toml::node* node = table.get(key);
    if (!node) return std::optional<std::size_t>();
    const auto value = node->value<std::int64_t>();
    // The is_integer test is needed beside the conversion, since toml++ would turn 3.0 into 3
    // without complaint. Negatives are refused before the cast below, where -1 would wrap to a
    // huge size.
    if (!node->is_integer() || !value || *value < 0) {
      return at(*node, "\"" + std::string(key) + "\" must be a whole number, 0 or more");
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(*value));
  }

  base::Result<std::optional<bool>> flag(const toml::table& table, std::string_view key) const {
    const toml::node* node = table.get(key);
    if (!node) return std::optional<bool>();
    if (!node->is_boolean()) return at(*node, "\"" + std::string(key) + "\" must be true or false");
    return std::optional<bool>(node->value<bool>().value_or(false));
  }

  base::Result<Machine> machine(const toml::table& table, bool& holdsTokens) const {
    if (auto known = onlyKeys(table, kMachineKeys, "a machine"); !known) return std::move(known).error();
    auto host = textOrVariable(table, "host");
    if (!host) return std::move(host).error();
    auto url = textOrVariable(table, "gateway_url");
    if (!url) return std::move(url).error();
    auto token = textOrVariable(table, "gateway_token");
    if (!token) return std::move(token).error();
    Machine machine{host->value_or(""), std::nullopt};
    // Covers a host that is absent as well as one written as an empty string, so two machines that
    // both leave it out share the default host key.
    if (machine.host.empty()) machine.host = defaults_.hostName;
    // Set when the key is present, even if a variable supplied the token in use, because the
    // file's text holds it either way. It stays set for the rest of the file.
    if (table.get("gateway_token")) holdsTokens = true;
    if (*url && !(*url)->empty()) {
      if (!(*url)->starts_with("http://") && !(*url)->starts_with("https://")) {
        // One of the two keys must exist, as a URL was found, so the dereference is sound. When
        // both exist the error names the line of gateway_url, even if the text came from the
        // variable.
        return at(*table.get(table.get("gateway_url") ? "gateway_url" : "gateway_url_env"),
                  "a gateway URL starts with http:// or https://");
      }
      machine.gateway = GatewayConfig{**url, token->value_or("")};
    }
    return machine;
  }

 private:
  // The reader only refers to its arguments and must not outlive them; parseAgentsFile keeps it as
  // a local.
  std::string_view sourceName_;
  const AgentDefaults& defaults_;
  const VariableLookup& variable_;
};

// Returns the reason a key is refused, or nullopt when it is fine. "Zarel" fails for its capital,
// "a-b" for its hyphen.
std::optional<std::string> keyProblem(std::string_view key) {
  if (key.empty()) return "an agent's key may not be empty";
  if (base::toLower(key) != key) return "an agent's key is lower case";
  // Unsigned on purpose: where char is signed, the bytes of a UTF-8 letter such as 0xC3 would be
  // negative and be refused as control bytes.
  for (unsigned char c : key) {
    if (c <= ' ' || c == 0x7F || c == '-' || c == ':' || c == '/' || c == ']' || c == '[') {
      return "an agent's key holds no blank, control byte, \"-\", \":\", \"/\" or bracket (a direct room's name "
             "is made of keys)";
    }
  }
  if (key.size() > chat::kLongestUserName) return "an agent's key is at most 100 bytes";
  return std::nullopt;
}

}  // namespace

base::Result<AgentsFile> parseAgentsFile(std::string_view text, std::string_view sourceName,
                                         const AgentDefaults& defaults, const VariableLookup& variable) {
  toml::table document;
  try {
    document = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    // Puts the parser's exception into the same "NAME line N: reason" form that Reader::at gives,
    // so callers see one kind of error.
    return base::failure(std::string(sourceName) + " line " + std::to_string(error.source().begin.line) + ": " +
                         std::string(error.description()));
  }
  const Reader read(sourceName, defaults, variable);
  constexpr std::string_view kTopKeys[] = {"machines", "agents"};
  if (auto known = read.onlyKeys(document, kTopKeys, "the file"); !known) return std::move(known).error();

  AgentsFile file;
  std::map<std::string, Machine, std::less<>> machines;
  if (const toml::node* node = document.get("machines")) {
    if (!node->is_table()) return read.at(*node, "\"machines\" is a table of machines: [machines.NAME]");
    for (auto&& [name, value] : *node->as_table()) {
      if (!value.is_table()) return read.at(value, "machine \"" + std::string(name.str()) + "\" is a table");
      auto machine = read.machine(*value.as_table(), file.holdsTokens);
      if (!machine) return std::move(machine).error();
      // Gateways are kept by host key, so one host cannot have two. Machines that share a host
      // pass if their URL and token are equal, or if one has no gateway; with equal ones the host
      // is listed twice.
      for (const auto& [host, gateway] : file.gateways) {
        if (machine->gateway && host == machine->host &&
            (gateway.url != machine->gateway->url || gateway.token != machine->gateway->token)) {
          return read.at(value, "two machines with the host key \"" + host + "\" have different gateways");
        }
      }
      // Copied before the next line moves the machine into the map.
      if (machine->gateway) file.gateways.emplace_back(machine->host, *machine->gateway);
      machines.emplace(std::string(name.str()), std::move(*machine));
    }
  }

  const toml::node* agentsNode = document.get("agents");
  // A file without agents is valid and still returns its gateways.
  if (!agentsNode) return file;
  // Past this check each element is a table, which the dereference in the loop relies on. An empty
  // list fails it too, as toml++ does not count one as an array of tables.
  if (!agentsNode->is_array_of_tables()) return read.at(*agentsNode, "\"agents\" is a list of tables: [[agents]]");
  std::vector<std::string> foldedNames;
  for (const toml::node& node : *agentsNode->as_array()) {
    const toml::table& table = *node.as_table();
    if (auto known = read.onlyKeys(table, kAgentKeys, "an agent"); !known) return std::move(known).error();
    auto name = read.text(table, "name");
    if (!name) return std::move(name).error();
    if (!*name || (*name)->empty()) return read.at(node, "an agent needs a \"name\"");
    if (auto problem = chat::userNameProblem(**name)) return read.at(node, "name \"" + **name + "\": " + *problem);
    // Both the reserved names and the earlier agents are compared in folded form, so "System" is
    // refused, and so is "ZAREL" after "Zarel".
    const std::string folded = base::foldCase(**name);
    for (std::string_view reserved : kReservedNames) {
      if (folded == reserved) return read.at(node, "the name \"" + **name + "\" is reserved");
    }
    if (std::find(foldedNames.begin(), foldedNames.end(), folded) != foldedNames.end()) {
      return read.at(node, "two agents are named \"" + **name + "\" (names differ in more than letter case)");
    }
    foldedNames.push_back(folded);

    auto key = read.text(table, "key");
    if (!key) return std::move(key).error();
    // Without a key the lowered name serves: "Zarel" becomes "zarel". A default key passes the
    // same checks, so a name with a byte that keyProblem refuses needs a key of its own.
    std::string agentKey = key->value_or(base::toLower(**name));
    if (auto problem = keyProblem(agentKey)) return read.at(node, "key \"" + agentKey + "\": " + *problem);
    // A plain comparison is enough, because keyProblem has already refused capitals.
    for (const auto& entry : file.agents) {
      if (entry.key == agentKey) return read.at(node, "two agents have the key \"" + agentKey + "\"");
    }

    auto id = read.text(table, "id");
    if (!id) return std::move(id).error();
    auto machineName = read.text(table, "machine");
    if (!machineName) return std::move(machineName).error();
    // Stays null only when the file has no machines, and the agent then runs on the default host.
    // A single machine is taken without being named; with several, the agent must choose. The
    // pointer stays good because the map no longer changes.
    const Machine* machine = nullptr;
    if (*machineName) {
      auto found = machines.find(**machineName);
      if (found == machines.end()) return read.at(node, "no machine \"" + **machineName + "\" in [machines]");
      machine = &found->second;
    } else if (machines.size() == 1) {
      machine = &machines.begin()->second;
    } else if (!machines.empty()) {
      return read.at(node, "agent \"" + **name + "\" needs a \"machine\": the file has several");
    }

    auto model = read.textOrVariable(table, "model");
    if (!model) return std::move(model).error();
    auto streams = read.flag(table, "stream");
    if (!streams) return std::move(streams).error();
    auto messages = read.count(table, "context_messages");
    if (!messages) return std::move(messages).error();
    auto bytes = read.count(table, "context_bytes");
    if (!bytes) return std::move(bytes).error();
    auto instructions = read.text(table, "instructions");
    if (!instructions) return std::move(instructions).error();

    AgentConfig config;
    config.name = **name;
    // Copies the key, which is moved away only at the end of the loop.
    config.agent = id->value_or(agentKey);
    config.host = machine ? machine->host : defaults.hostName;
    config.model = model->value_or("");
    config.streams = streams->value_or(defaults.streams);
    // The defaults are optionals themselves, so "not set" can pass through to contextBoundsFor. A
    // 0 in the file counts as set and overrides the default.
    config.context = contextBoundsFor(!config.model.empty(), messages->has_value() ? *messages : defaults.contextMessages,
                                      bytes->has_value() ? *bytes : defaults.contextBytes);
    config.instructions = instructions->value_or("");
    // A trailing line feed of a multi-line string is the file's layout, not the instructions'.
    while (!config.instructions.empty() && config.instructions.back() == '\n') config.instructions.pop_back();
    file.agents.push_back({std::move(agentKey), std::move(config), {}});
  }
  return file;
}

}  // namespace palaverly::agents
