// A process that ends as soon as it starts: the parent whose end a watch must notice.
int main() { return 0; }
