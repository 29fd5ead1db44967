#pragma once
// The app.yaml of the server tests' throw-away apps: two users (ada / lovelace-demo, an admin;
// bob / builder-demo, a member) with their Argon2id password hashes.

namespace palvar::testing {

inline constexpr const char* TEST_APP_YAML = R"(name: Test app
users:
  ada:
    id: 1
    roles: [admin]
    password_hash: "$argon2id$v=19$m=65536,t=2,p=1$+R+sosyo+341m55zvcIYDw$SFTObEpjYXv6FiDm8dqDytzYbWTKtOayxPqtS/eYqrM"
  bob:
    id: 2
    roles: [member]
    password_hash: "$argon2id$v=19$m=65536,t=2,p=1$UOQWHj63wR/8pFBSrG0Nww$YSnwY/7tMD9aKEA/RELELdawa5JgPuUCMnXn1aX17DA"
roles:
  admin: {permissions: ["*"]}
  member: {permissions: [reports.view]}
)";

}  // namespace palvar::testing
