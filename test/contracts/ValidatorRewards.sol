// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Test validator reward contract: keeps every deposit in order and what each validator was
/// credited in total.
contract ValidatorRewards {
    struct Deposit {
        address validator;
        uint64 unlockAt;
        uint256 value;
        uint256 blockNumber;
        address from;
    }

    Deposit[] public deposits;
    mapping(address => uint256) public credited;

    event Deposited(address indexed validator, uint64 unlockAt, uint256 value);

    function deposit(address validator, uint64 unlockAt) external payable {
        deposits.push(Deposit(validator, unlockAt, msg.value, block.number, msg.sender));
        credited[validator] += msg.value;
        emit Deposited(validator, unlockAt, msg.value);
    }

    function depositCount() external view returns (uint256) {
        return deposits.length;
    }
}
