# The access-control part of package meta: users, roles, grants,
# restrictions and the per-user access lists.
set(KORVAND_META_ACCESS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/users_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grants_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_access_users.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_access_grants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_access_acl.cpp)
set(KORVAND_META_ACCESS_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/users_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grants_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data_access_acl_test.cpp)
# The engine and the query interface that the user records implement; linked
# once the library target exists further down the directory's list.
cmake_language(DEFER CALL target_link_libraries korvand_meta PUBLIC korvand_meta_acl korvand_query korvand_models)
