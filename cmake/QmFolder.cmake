# Each engine folder is an OBJECT library named qm_<folder>; sources are found by glob so that
# adding a unit needs no build-file edit. A folder's subfolders (client/dataset) belong to its library.
function(qm_engine_folder folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*/*.cpp)
  if(srcs)
    add_library(qm_${folder} OBJECT ${srcs})
    target_include_directories(qm_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qm_${folder} PUBLIC qm_platform PkgConfig::PCRE2)
    set(QM_ENGINE_OBJECTS ${QM_ENGINE_OBJECTS} $<TARGET_OBJECTS:qm_${folder}> PARENT_SCOPE)
  endif()
endfunction()

# One GoogleTest executable per folder under tests/<folder>/.
function(qm_test_folder folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(srcs)
    add_executable(qm_test_${folder} ${srcs})
    target_include_directories(qm_test_${folder} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(qm_test_${folder} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
    # Every test runs in a process of its own: a position-dependent executable starts without the
    # millions of relative relocations a large PIE needs at load.
    target_link_options(qm_test_${folder} PRIVATE -no-pie)
    gtest_discover_tests(qm_test_${folder} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()
