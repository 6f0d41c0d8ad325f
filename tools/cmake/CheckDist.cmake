# Stops the configuration when the built web interface is not there: the shell cannot be built
# without the pages it embeds. Also runs on its own: cmake -DKESTRO_DIST_DIR=DIR -P CheckDist.cmake
function(kestro_check_dist dir)
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR
      "The built web interface ${dir} does not exist, so there is nothing to embed.\n"
      "Run scripts/build-web.sh (or make build) first, or point KESTRO_DIST_DIR at a built interface.")
  endif()
  if(NOT EXISTS "${dir}/index.html" OR IS_DIRECTORY "${dir}/index.html")
    message(FATAL_ERROR
      "The built web interface ${dir} has no index.html, so the main page cannot be embedded.\n"
      "Run scripts/build-web.sh (or make build) first, or point KESTRO_DIST_DIR at a built interface.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestro_check_dist("${KESTRO_DIST_DIR}")
endif()
