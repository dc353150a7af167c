/*
 * Compares the whole JSON text of a statistic, once with each value type present and once with
 * empty maps.
 */
#include "models/statistic.h"

#include <gtest/gtest.h>

namespace korvand::models {
namespace {

TEST(StatisticJSON, KeyOrderAndValueForms) {
  // Tags and values are listed out of name order; the maps sort them, so addr is written before
  // node.
  Statistic stat{
      .Name = "rpc_pool",
      .Tags = {{"node", "2"}, {"addr", "data1:8088"}},
      .Values = {{"openConns", int64_t{3}},
                 {"bytesRead", uint64_t{18446744073709551615u}},
                 {"ratio", 0.5},
                 {"healthy", true},
                 {"state", std::string("ok <&>")}},
  };
  EXPECT_EQ(stat.marshalJSON(),
            "{\"name\":\"rpc_pool\",\"tags\":{\"addr\":\"data1:8088\",\"node\":\"2\"},"
            "\"values\":{\"bytesRead\":18446744073709551615,\"healthy\":true,\"openConns\":3,\"ratio\":0.5,"
            "\"state\":\"ok \\u003c\\u0026\\u003e\"}}");
}

TEST(StatisticJSON, EmptyMaps) {
  EXPECT_EQ(Statistic{.Name = "x"}.marshalJSON(), "{\"name\":\"x\",\"tags\":{},\"values\":{}}");
}

}  // namespace
}  // namespace korvand::models
