# Unity builds, folder by folder.  With CMAKE_UNITY_BUILD on (the tool
# preset), the sources of one folder of a target are compiled as one unit, so
# the headers they share (the standard library, {fmt}, CLI11) are parsed, and
# their inline functions optimised, once a folder instead of once a source.
# A folder holds one job, so the names its sources keep to themselves (their
# anonymous namespaces) are chosen together; sources of different folders
# never share a unit.  Without CMAKE_UNITY_BUILD this changes nothing.
function(mirrowpine_manifest_unity_by_folder target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} DIRECTORY)
    string(REPLACE "/" "_" group "${target}_${folder}")
    set_property(SOURCE ${source} PROPERTY UNITY_GROUP ${group})
  endforeach()
  set_property(TARGET ${target} PROPERTY UNITY_BUILD_MODE GROUP)
  # Included into its folder's unit, a source is no longer the main file, and
  # g++ then takes the classes it defines for a header's: -Wsubobject-linkage
  # would flag every private implementation holding a type of the source's
  # anonymous namespace.  The ordinary build keeps the warning.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
