#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where a cluster's shared state lives and what this node is called there:
// "redis://HOST:PORT[/DB]" and a node name of letters, digits, '-', '_' and '.'.
struct TClusterAddress {
  std::string Host;
  std::uint16_t Port = 6379;
  int Database = 0;

  // Throws std::invalid_argument saying what is wrong.
  static TClusterAddress Parse(std::string_view url);
  // Throws std::invalid_argument when name cannot name a node (empty, too long, or a character
  // outside the set above: the name is part of Redis keys and claim values).
  static void CheckNodeName(std::string_view name);

  std::string Text() const;
};
