# Writes OUTPUT, a C++ source defining panel::webAsset() over the web view's
# files (INPUTS, PATH=TYPE=FILE items separated by "|"), each as a raw string
# literal.
#   cmake -DOUTPUT=... -DINPUTS="/=text/html=.../index.html|..." -P embed-web.cmake
set(delimiter "PANEL_ASSET")  # at most 16 characters
set(body "// Generated from tools/panel/web by cmake/embed-web.cmake: do not edit.\n")
string(APPEND body "#include \"panel_web_assets.h\"\n\nnamespace panel {\n\nnamespace {\n\n")
string(APPEND body "const WebAsset kAssets[] = {\n")
string(REPLACE "|" ";" inputs "${INPUTS}")
foreach(input IN LISTS inputs)
  string(REPLACE "=" ";" parts "${input}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" content)
  string(FIND "${content}" ")${delimiter}" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string delimiter ${delimiter}")
  endif()
  string(APPEND body "    {\"${path}\", \"${type}; charset=utf-8\", R\"${delimiter}(${content})${delimiter}\"},\n")
endforeach()
string(APPEND body "};\n\n}  // namespace\n\n")
string(APPEND body "const WebAsset* webAsset(const std::string& path) {\n")
string(APPEND body "    for (const WebAsset& a : kAssets) {\n")
string(APPEND body "        if (path == a.path) {\n            return &a;\n        }\n    }\n")
string(APPEND body "    return nullptr;\n}\n\n}  // namespace panel\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
