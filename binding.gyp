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
      "cflags_cc": ["-std=c++17", "-O3", "-Wall", "-Wextra"],
      "cflags_cc!": ["-std=gnu++17"]
    }
  ]
}
