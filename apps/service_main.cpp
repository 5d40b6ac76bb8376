// Entry of Zundra.Service. The runtime plugs in here as it lands.
int main() { return 0; }
