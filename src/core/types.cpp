namespace quenvale::core {}
