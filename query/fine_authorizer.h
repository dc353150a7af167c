// What the query engine asks of an authenticated user about single series.
// Implementations answer from data that does not change once built, so any
// number of threads may ask at once.
#pragma once

#include <string_view>

namespace korvand::models {
class Tags;
}

namespace korvand::query {

class FineAuthorizer {
 public:
  virtual ~FineAuthorizer();
  virtual bool AuthorizeSeriesRead(std::string_view database, std::string_view measurement,
                                   const models::Tags& tags) const = 0;
  virtual bool AuthorizeSeriesWrite(std::string_view database, std::string_view measurement,
                                    const models::Tags& tags) const = 0;
  // True when every series is open to the user, so per-series checks can be skipped.
  virtual bool IsOpen() const = 0;

 protected:
  FineAuthorizer() = default;
  FineAuthorizer(const FineAuthorizer&) = default;
  FineAuthorizer& operator=(const FineAuthorizer&) = default;
};

}  // namespace korvand::query
