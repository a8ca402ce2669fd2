return "shared from the game"
