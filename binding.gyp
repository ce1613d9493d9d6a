{
  "variables": {
    # 1 for the binaries the package carries (scripts/build.js --prebuilt,
    # which scripts/prebuild.js runs); a build from source links as usual.
    "prebuilt%": 0,
    # The JavaScript the add-on compiles, embedded by the embed_js action.
    "js_sources": [
      "src/js/decode_bytes.js",
      "src/js/decode_fill.js",
      "src/js/decode_map.js",
      "src/js/decode_numbers.js",
      "src/js/decode_shape.js",
      "src/js/encode_builtins.js",
      "src/js/encode_walker.js",
      "src/js/stack_probe.js"
    ]
  },
  "targets": [
    {
      "target_name": "CBOR",
      "sources": [
        "src/addon_main.cc",
        "src/addon_codec.cc",
        "src/cbor/decimal.cc",
        "src/cbor/deterministic.cc",
        "src/cbor/float.cc",
        "src/cbor/utf8.cc",
        "src/edn/bignum.cc",
        "src/edn/deterministic.cc",
        "src/edn/json_order.cc",
        "src/edn/number.cc",
        "src/edn/parser.cc",
        "src/edn/strings.cc",
        "src/edn/writer.cc",
        "src/engine/errors.cc",
        "src/engine/hooks.cc",
        "src/engine/input.cc",
        "src/engine/script.cc",
        "src/engine/stack.cc",
        "src/encode/addon_encoding.cc",
        "src/encode/walker.cc",
        "src/encode/codec_kinds.cc",
        "src/encode/codec_hooks.cc",
        "src/decode/addon_decoding.cc",
        "src/decode/walk.cc",
        "src/decode/strings.cc",
        "src/decode/objects.cc",
        "src/decode/direct.cc",
        "src/decode/numbers.cc",
        "src/decode/bytes.cc",
        "src/decode/maps.cc",
        "src/decode/codec_kinds.cc",
        "src/decode/codec_hooks.cc",
        "src/decode/strict.cc",
        "src/render/edn.cc",
        "src/render/inspect.cc",
        "src/render/json.cc",
        "src/render/output.cc",
        "src/render/text.cc",
        "src/stream/stream.cc"
      ],
      # src/js/*.js as one header (js::kEncodeWalker and the rest), made
      # again whenever a script or the script that writes it changes.
      "actions": [
        {
          "action_name": "embed_js",
          "inputs": ["scripts/embed-js.js", "<@(js_sources)"],
          "outputs": ["<(INTERMEDIATE_DIR)/cbor_native_js.h"],
          "action": ["node", "scripts/embed-js.js", "<@(js_sources)", "<@(_outputs)"]
        }
      ],
      "include_dirs": [
        "src",
        "<(INTERMEDIATE_DIR)",
        "<!(node scripts/tinycbor.js include)"
      ],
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
        }],
        # A prebuilt binary needs only what every Node process has loaded:
        # libstdc++ linked in with its symbols kept inside (Node has a
        # libstdc++ of its own), libgcc_s.so.1 (which Node links, so one
        # unwinder serves the process) and a glibc no newer than Node's.
        # src/prebuild_glibc.c supplies the names that would take a newer
        # glibc, and the --wrap sends the stack-bound calls and libstdc++'s
        # thread keys and locks to it.
        ["prebuilt == 1", {
          "sources": ["src/prebuild_glibc.c"],
          "ldflags": [
            "-static-libstdc++",
            "-Wl,--exclude-libs,ALL",
            "-Wl,--wrap=pthread_getattr_np",
            "-Wl,--wrap=pthread_attr_getstack",
            "-Wl,--wrap=pthread_key_create",
            "-Wl,--wrap=pthread_key_delete",
            "-Wl,--wrap=pthread_getspecific",
            "-Wl,--wrap=pthread_setspecific",
            "-Wl,--wrap=pthread_rwlock_rdlock",
            "-Wl,--wrap=pthread_rwlock_wrlock",
            "-Wl,--wrap=pthread_rwlock_unlock",
            "-s"
          ],
          # libgcc.a ahead of libgcc_s.so.1, as gcc orders them for C: its
          # helpers (the half-float conversions) are linked in, and only the
          # unwinder is taken from libgcc_s, whose older versions every
          # system has. Then the library that holds the first pthread
          # versions before glibc 2.34.
          "libraries": ["-lgcc", "-Wl,--no-as-needed", "-l:libpthread.so.0"]
        }]
      ]
    }
  ]
}
