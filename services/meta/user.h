// An authenticated user as the query engine sees it. Base users
// (`UserInfo` here) and cluster users (package `meta`) both implement it.
#pragma once

#include <string>
#include <string_view>

namespace korvand::models {
class Tags;
}

namespace korvand::services::meta {

class User {
 public:
  virtual ~User() = default;
  virtual bool AuthorizeSeriesRead(std::string_view database, std::string_view measurement,
                                   const models::Tags& tags) const = 0;
  virtual bool AuthorizeSeriesWrite(std::string_view database, std::string_view measurement,
                                    const models::Tags& tags) const = 0;
  virtual bool AuthorizeUnrestricted() const = 0;
  virtual std::string ID() const = 0;
  virtual bool IsOpen() const = 0;

 protected:
  User() = default;
  User(const User&) = default;
  User& operator=(const User&) = default;
};

}  // namespace korvand::services::meta
