// Process entry; grows into the plugin and uninstall modes.
int main() { return 0; }
