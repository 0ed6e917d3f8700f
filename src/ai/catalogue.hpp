#pragma once
// The built-in catalogue of AI providers: forty rows, in the order every
// listing and model resolution follows.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ai {

struct ProviderDef {
  std::string ID;
  std::string Name;
  std::string Kind;  // "openai", "anthropic", "azure", "bedrock", "replicate" or "mock"
  std::string BaseURL;
  std::string ModelsURL;  // when the listing does not live under the base URL
  bool NoModels = false;  // no usable listing: the catalogue models are used
  bool NeedsKey = false;
  bool Local = false;
  std::vector<std::string> Models;
  std::vector<std::string> Extra;  // provider-specific settings the portal asks for
  std::string Web;
  std::string Note;
};

const std::vector<ProviderDef>& Catalogue();
// The row of id; null when the catalogue has none.
const ProviderDef* FindProvider(std::string_view id);

// All keys in field order; empty optional members left out.
boost::json::object ToJSON(const ProviderDef& p);

}  // namespace korvel::ai
