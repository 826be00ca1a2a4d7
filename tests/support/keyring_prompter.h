#pragma once

// A stand-in for the desktop's keyring prompter (the system prompter that gnome-keyring-daemon
// asks to show its password dialogs, org.gnome.keyring.SystemPrompter) on a private session bus,
// with the test as the person in front of it: every prompt stays open until the test dismisses
// it or the keyring daemon stops prompting. Without a prompter on the bus the daemon dismisses each
// prompt at once, so a test could not see how long a caller waits for one. Runs on the default
// main context.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace testsupport {

class KeyringPrompter {
 public:
  // Takes the prompter's name on the bus at `address`; nullptr (with `whyNot`) when it cannot.
  static std::unique_ptr<KeyringPrompter> start(const std::string& address, std::string* whyNot);
  ~KeyringPrompter();
  KeyringPrompter(const KeyringPrompter&) = delete;
  KeyringPrompter& operator=(const KeyringPrompter&) = delete;

  // Prompts the daemon has shown so far.
  int prompts() const { return prompts_; }
  // Whether a prompt is shown now.
  bool isOpen() const { return open_; }
  // The person cancels the prompt that is shown.
  void dismiss();

 private:
  KeyringPrompter() = default;
  static void onMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
  void answer(const char* reply);

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::string daemon_;    // the keyring daemon's unique name
  std::string callback_;  // the daemon's object for this prompting
  int prompts_ = 0;
  bool open_ = false;
};

}  // namespace testsupport
