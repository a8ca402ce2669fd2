return "from the game"
