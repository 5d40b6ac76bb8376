// Entry of Zundra.ProxyHost. The control loop plugs in here as it lands.
int main() { return 0; }
