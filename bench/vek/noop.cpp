// The floor: a program that starts and does nothing.
int main() {
  return 0;
}
