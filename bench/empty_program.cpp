// Does nothing: the start-up benchmark's measure of what starting any program costs.
int main() { return 0; }
