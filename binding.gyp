{
  "targets": [
    {
      "target_name": "CBOR",
      "sources": [
        "src/addon_main.cc",
        "src/addon_encoding.cc",
        "src/addon_encoding_walk.cc",
        "src/addon_decoding.cc",
        "src/addon_decoding_numbers.cc",
        "src/addon_decoding_direct.cc",
        "src/addon_codec.cc",
        "src/addon_codec_encoding.cc",
        "src/addon_codec_decoding.cc",
        "src/addon_codec_hooks.cc",
        "src/addon_codec_strict.cc",
        "src/addon_inspect.cc",
        "src/addon_json.cc",
        "src/addon_stream.cc"
      ],
      "include_dirs": ["<!(node scripts/tinycbor.js include)"],
      "libraries": ["<!(node scripts/tinycbor.js lib)"],
      "defines": ["NDEBUG"],
      # Node's headers as system headers: warnings are for our sources (clang
      # warns about unused parameters in the engine's inline functions).
      "cflags_cc": ["-O3", "-Wall", "-Wextra", "-isystem", "<(node_root_dir)/include/node"],
      "conditions": [
        # Node 24's engine headers (module version 137) need C++20; strict ISO
        # C++ either way, not the GNU dialect Node's common.gypi asks for.
        ["node_module_version < 137", {
          "cflags_cc": ["-std=c++17"],
          "cflags_cc!": ["-std=gnu++17"]
        }, {
          "cflags_cc": ["-std=c++20"],
          "cflags_cc!": ["-std=gnu++20"]
        }]
      ]
    }
  ]
}
