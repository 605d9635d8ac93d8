// Process entry of the velto executable.
int main(int, char**) { return 0; }
