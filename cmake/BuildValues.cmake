# Values fixed when the app is built. Each is a cache variable, so a build can pass its own:
#   ./x build -DFRONTEND_URL=http://127.0.0.1:8080 -DSENTRY_DSN=https://<key>@<host>/<project>
# They are written into ${PROJECT_BINARY_DIR}/app/generated/build_values.h. A value that is empty,
# blank or "not-configured" counts as missing; the app fails where it first needs a missing value.

set(ORVANTA_API_BASE_URL "https://api.orvanta.example" CACHE STRING
  "Base URL of the product's API")
set(ORVANTA_PRODUCT_PUBLIC_HOSTS "orvanta.example,www.orvanta.example,app.orvanta.example,api.orvanta.example"
  CACHE STRING "The product's public hosts (comma-separated); a workspace may not point the app at them")
set(HOMEPAGE_BASE_URL "https://orvanta.example" CACHE STRING
  "Origin of the product's homepage (release manifests, support, docs and download pages)")
set(FRONTEND_URL "https://app.orvanta.example" CACHE STRING
  "Origin of the product's web frontend")
set(GIT_API_BASE_URL "https://git.orvanta.example/api/v4" CACHE STRING
  "API base of the product's git host, ending in /api/v4")
set(REMOTE_DEVELOPMENT_GATEWAY_BASE_DOMAIN "gateway.orvanta.example" CACHE STRING
  "Domain of the remote-development gateway, without scheme")
set(REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT "3005" CACHE STRING
  "Port of the remote-development gateway on its local host")
set(REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST "local.gateway.orvanta.example" CACHE STRING
  "Host name of the product's local gateway: a computer's public host name that contains it is reached on the gateway's local port")
set(ORVANTA_VSCODE_VSIX_URL "" CACHE STRING
  "Direct download URL of the editor extension package (optional)")
set(SUPPORT_EMAIL "support@orvanta.example" CACHE STRING
  "E-mail address of the product's support (the failed-installation report's mail draft)")
set(SENTRY_DSN "not-configured" CACHE STRING
  "DSN of the crash-reporting project; not-configured switches crash reporting off")
set(PRE_UI_BACKEND_WAIT_MS "5000" CACHE STRING
  "How long, in milliseconds, the workspace-mode start waits for the backend before its first frame")
set(REMOTE_DEVELOPMENT_TUNNEL_CONNECT_TIMEOUT_SECONDS "30" CACHE STRING
  "How long, in seconds, the tunnel to the backend waits for its WebSocket handshake")

# Third-party downloads of the tool installation steps: the vendors' documented addresses. Each
# must be https, or http on this computer (the sandbox's stand-ins under /thirdparty/).
set(HOMEBREW_INSTALL_SCRIPT_URL "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh"
  CACHE STRING "The official Homebrew install script")
set(CODE_SERVER_INSTALL_SCRIPT_URL "https://code-server.dev/install.sh" CACHE STRING
  "The official code-server install script")
set(GOOGLE_LINUX_SIGNING_KEY_URL "https://dl.google.com/linux/linux_signing_key.pub" CACHE STRING
  "Google's Linux package signing key (armored)")
set(GOOGLE_CHROME_APT_REPOSITORY_URL "https://dl.google.com/linux/chrome/deb/" CACHE STRING
  "Google's Chrome apt repository")
set(ANDROID_SDK_REPOSITORY_URL "https://dl.google.com/android/repository" CACHE STRING
  "Google's Android SDK repository (the command-line tools archive)")
set(ASDF_PLUGIN_NODEJS_URL "https://github.com/asdf-vm/asdf-nodejs.git" CACHE STRING
  "Repository of the asdf plugin nodejs")
set(ASDF_PLUGIN_FLUTTER_URL "https://github.com/asdf-community/asdf-flutter.git" CACHE STRING
  "Repository of the asdf plugin flutter")
set(ASDF_PLUGIN_JAVA_URL "https://github.com/halcyon/asdf-java.git" CACHE STRING
  "Repository of the asdf plugin java")
set(ASDF_PLUGIN_PYTHON_URL "https://github.com/asdf-community/asdf-python.git" CACHE STRING
  "Repository of the asdf plugin python")
set(ASDF_PLUGIN_PHP_URL "https://github.com/asdf-community/asdf-php.git" CACHE STRING
  "Repository of the asdf plugin php")
set(ASDF_PLUGIN_RUBY_URL "https://github.com/asdf-vm/asdf-ruby.git" CACHE STRING
  "Repository of the asdf plugin ruby")
set(ORVANTA_THIRD_PARTY_URL_KEYS
  HOMEBREW_INSTALL_SCRIPT_URL CODE_SERVER_INSTALL_SCRIPT_URL GOOGLE_LINUX_SIGNING_KEY_URL
  GOOGLE_CHROME_APT_REPOSITORY_URL ANDROID_SDK_REPOSITORY_URL ASDF_PLUGIN_NODEJS_URL
  ASDF_PLUGIN_FLUTTER_URL ASDF_PLUGIN_JAVA_URL ASDF_PLUGIN_PYTHON_URL ASDF_PLUGIN_PHP_URL
  ASDF_PLUGIN_RUBY_URL)

function(orvanta_value_is_set value out)
  string(STRIP "${value}" stripped)
  if(stripped STREQUAL "" OR stripped STREQUAL "not-configured")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A configured URL must be an http(s) URL; catching a typo here beats a broken link at run time.
foreach(key ORVANTA_API_BASE_URL HOMEPAGE_BASE_URL FRONTEND_URL GIT_API_BASE_URL ORVANTA_VSCODE_VSIX_URL)
  orvanta_value_is_set("${${key}}" is_set)
  string(STRIP "${${key}}" stripped)
  if(is_set AND NOT stripped MATCHES "^https?://[^/ \t]+")
    message(FATAL_ERROR "${key} must be an http or https URL, not \"${${key}}\"")
  endif()
endforeach()
foreach(key ${ORVANTA_THIRD_PARTY_URL_KEYS})
  string(STRIP "${${key}}" stripped)
  if(NOT stripped MATCHES "^https://[^/ \t]+" AND
     NOT stripped MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?(/|$)")
    message(FATAL_ERROR "${key} must be an https URL, or http on 127.0.0.1, not \"${${key}}\"")
  endif()
endforeach()
orvanta_value_is_set("${SENTRY_DSN}" is_set)
string(STRIP "${SENTRY_DSN}" stripped)
if(is_set AND NOT stripped MATCHES "^https?://[A-Za-z0-9._-]+(:[A-Za-z0-9._-]+)?@[^/ \t]+/([^ \t?#]*/)?[0-9]+/?$")
  message(FATAL_ERROR
    "SENTRY_DSN must look like https://<public key>@<host>/<project id>, not \"${SENTRY_DSN}\"")
endif()

string(STRIP "${PRE_UI_BACKEND_WAIT_MS}" stripped)
if(NOT stripped MATCHES "^[0-9]+$" OR stripped EQUAL 0)
  message(FATAL_ERROR
    "PRE_UI_BACKEND_WAIT_MS must be a whole number of milliseconds above 0, not \"${PRE_UI_BACKEND_WAIT_MS}\"")
endif()
set(ORVANTA_VALUE_PRE_UI_BACKEND_WAIT_MS "${stripped}")

string(STRIP "${REMOTE_DEVELOPMENT_TUNNEL_CONNECT_TIMEOUT_SECONDS}" stripped)
if(NOT stripped MATCHES "^[0-9]+$" OR stripped EQUAL 0)
  message(FATAL_ERROR
    "REMOTE_DEVELOPMENT_TUNNEL_CONNECT_TIMEOUT_SECONDS must be a whole number of seconds above 0, not \"${REMOTE_DEVELOPMENT_TUNNEL_CONNECT_TIMEOUT_SECONDS}\"")
endif()
set(ORVANTA_VALUE_REMOTE_DEVELOPMENT_TUNNEL_CONNECT_TIMEOUT_SECONDS "${stripped}")

# The values as C++ string literals.
function(orvanta_cxx_string_literal value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

foreach(key ORVANTA_API_BASE_URL ORVANTA_PRODUCT_PUBLIC_HOSTS
            HOMEPAGE_BASE_URL FRONTEND_URL GIT_API_BASE_URL REMOTE_DEVELOPMENT_GATEWAY_BASE_DOMAIN
            REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT REMOTE_DEVELOPMENT_GATEWAY_LOCAL_HOST
            ORVANTA_VSCODE_VSIX_URL SUPPORT_EMAIL SENTRY_DSN
            ${ORVANTA_THIRD_PARTY_URL_KEYS})
  orvanta_cxx_string_literal("${${key}}" ORVANTA_LITERAL_${key})
endforeach()
orvanta_cxx_string_literal("${ORVANTA_APP_ID}" ORVANTA_LITERAL_APP_ID)
orvanta_cxx_string_literal("${ORVANTA_APP_ID}@${PROJECT_VERSION}" ORVANTA_LITERAL_RELEASE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.h.in
  ${PROJECT_BINARY_DIR}/app/generated/build_values.h @ONLY)
