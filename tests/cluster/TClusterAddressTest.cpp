// The cluster's address and node names as the command line gives them.

#include <gtest/gtest.h>

#include <stdexcept>

#include "TClusterAddress.h"

TEST(ClusterAddressTest, ParsesHostPortAndDatabase) {
  struct TCase {
    const char* Url;
    const char* Host;
    int Port;
    int Database;
  };
  // The failure message carries the URL, so a failing row names itself; the IPv6 row shows the
  // brackets stay in Host, and a URL with no /db path gives Database 0.
  for (const TCase& c : {TCase{"redis://127.0.0.1:6379", "127.0.0.1", 6379, 0},
                         TCase{"redis://cache.example:7000/3", "cache.example", 7000, 3},
                         TCase{"redis://[::1]:6380/0", "[::1]", 6380, 0}}) {
    const TClusterAddress address = TClusterAddress::Parse(c.Url);
    EXPECT_EQ(address.Host, c.Host) << c.Url;
    EXPECT_EQ(address.Port, c.Port) << c.Url;
    EXPECT_EQ(address.Database, c.Database) << c.Url;
  }
}

TEST(ClusterAddressTest, RefusesWhatCannotBeAnAddressOrNodeName) {
  // Refused: no scheme, a wrong scheme, a missing host or port, ports 0 and 65536, trailing junk
  // in the port, an empty database, and negative or non-numeric databases.
  for (const char* url :
       {"", "127.0.0.1:6379", "http://h:1", "redis://h", "redis://:6379", "redis://h:0",
        "redis://h:65536", "redis://h:12x", "redis://h:1/", "redis://h:1/-1", "redis://h:1/a"}) {
    EXPECT_THROW(TClusterAddress::Parse(url), std::invalid_argument) << url;
  }
  for (const char* name : {"", "a#b", "a b", "a:b", "a\nb", "\xb0\xa1"})
    EXPECT_THROW(TClusterAddress::CheckNodeName(name), std::invalid_argument) << name;
  // A 65-character name is refused, so no name longer than 64 characters passes.
  EXPECT_THROW(TClusterAddress::CheckNodeName(std::string(65, 'n')), std::invalid_argument);
  EXPECT_NO_THROW(TClusterAddress::CheckNodeName("node-1_a.b"));
}
