#include "entities/account_entities.hpp"
#include <gtest/gtest.h>
TEST(X, Y) { auto u = appcore::entities::UserInfoResponseData::fromJson(appcore::entities::Json::object()); EXPECT_EQ(u.toJson().size(), 17u); }
